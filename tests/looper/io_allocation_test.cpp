// Waiting allocates nothing once the pools are warm: a ping-pong of
// registry waits, transfers and timed transfers, and a Stream's requests
// and answers, on the real host, with every heap allocation of the process
// counted. A binary of its own, as it replaces operator new.
#include <gtest/gtest.h>

#include <string>

#include "fiber/detail/sanitizer.h"
#include "tests/support/counting_heap.h"
#include "tests/support/io_channels.h"
#include "tests/support/looper_fixture.h"

namespace {

using testsupport::heapAllocations;
using testsupport::LooperTest;
using testsupport::startFiber;

TEST_F(LooperTest, RoundTripsAfterWarmUpAllocateNothing) {
#ifdef FIBER_ADDRESS_SANITIZER
    GTEST_SKIP() << "blocks are not reused under AddressSanitizer";
#endif
    constexpr int warmUp = 20, measured = 200;
    constexpr unsigned int size = 64;
    iotest::Channel c = iotest::channel(iotest::Transport::SocketPair, true);
    ASSERT_TRUE(c.ok());
    long long before = 0, after = 0;
    int roundTrips = 0, echoed = 0;
    startFiber([&] {
        char msg[size] = {};
        for (; roundTrips < warmUp + measured; ++roundTrips) {
            if (roundTrips == warmUp) before = heapAllocations();
            if (fiber::fbwrite(c.out, msg, size) != int(size)) break;
            // A timed read: a composite of the descriptor event and a timer.
            if (fiber::read(c.out, msg, size, 10000) != int(size)) break;
        }
        after = heapAllocations();
        c.closeOut();
    });
    startFiber([&] {
        char msg[size];
        while (fiber::fbreadall(c.in, msg, size) == int(size) &&
               fiber::fbwriteall(c.in, msg, size) == int(size))
            ++echoed;
        looper.shutdown();
    });
    ASSERT_TRUE(runLoop());
    ASSERT_EQ(roundTrips, warmUp + measured);
    EXPECT_EQ(echoed, warmUp + measured);
    EXPECT_EQ(after - before, 0) << "allocations in " << measured << " round trips";
}

TEST_F(LooperTest, StreamLinesAndAnswersAfterWarmUpAllocateNothing) {
#ifdef FIBER_ADDRESS_SANITIZER
    GTEST_SKIP() << "blocks are not reused under AddressSanitizer";
#endif
    constexpr int warmUp = 20, measured = 200;
    iotest::Channel c = iotest::channel(iotest::Transport::SocketPair, true);
    ASSERT_TRUE(c.ok());
    long long before = 0, after = 0;
    int answered = 0;
    startFiber([&] {
        fiber::Stream client(c.out);
        c.out = -1;
        std::string line;
        for (int i = 0; i < warmUp + measured; ++i) {
            if (i == warmUp) before = heapAllocations();
            if (client.writeAll("GET key\n", 8) != 8 || client.readLine(line, 64, 10000) != 1)
                break;
            ++answered;
        }
        after = heapAllocations();
    });
    startFiber([&] {
        fiber::Stream server(c.in);
        c.in = -1;
        std::string line;
        while (server.readLine(line, 64) == 1 && server.writeAll("VALUE v\n", 8) == 8) {
        }
        looper.shutdown();
    });
    ASSERT_TRUE(runLoop());
    ASSERT_EQ(answered, warmUp + measured);
    EXPECT_EQ(after - before, 0) << "allocations in " << measured << " requests";
}

}  // namespace
