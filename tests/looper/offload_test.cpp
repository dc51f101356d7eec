// fiber::offload and fiber::resolveHost on the real host: results back on
// the fiber, the loop running meanwhile, interrupts kept, the pool's size,
// name lookups, and the checked errors.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "tests/support/looper_fixture.h"
#include "tests/support/misuse.h"

using fiber::Fiber;
using testsupport::expectMisuse;
using testsupport::LooperTest;
using testsupport::startFiber;

namespace {

// First, before the pool's workers exist: under qemu-user the forked child
// of a process with threads fails to start a thread of its own.
TEST_F(LooperTest, OffloadMisuseIsACheckedError) {
    expectMisuse([] { fiber::setOffloadThreads(0); }, "fiber::setOffloadThreads given 0 threads");
    // The outer lambda starts a plain thread and joins it, so the offload inside is reached on a
    // thread that runs no fibers.
    expectMisuse([] { std::thread([] { fiber::offload([] {}); }).join(); },
                 "fiber::offload called from a thread that does not run the fibers");
}

TEST_F(LooperTest, OffloadReturnsTheResultWhileOtherFibersAndTheLoopRun) {
    // The worker spins until released is set, and only the spawned fiber sets it, after a timed
    // sleep. If offload held up the loop or the other fibers, that fiber would not get its turn
    // and the call could not return.
    std::atomic<bool> released{false};
    // A unique_ptr cannot be copied, so this also shows that offload hands its result back by
    // moving it.
    std::unique_ptr<int> result;
    bool voidReturned = false;
    startThenShutdown([&] {
        // The worker waits for a fiber that can run only while the loop does.
        fiber::spawn([&] {
            fiber::msleep(10);
            released = true;
        });
        result = fiber::offload([&] {
            while (!released) std::this_thread::yield();
            return std::make_unique<int>(42);
        });
        // A callable that returns nothing has no result to hand back, but the fiber must still be
        // resumed after it.
        fiber::offload([] {});
        voidReturned = true;
    });
    bool ended = runLoop();
    // Set again for the case where the loop ended before the fiber did so; otherwise the worker
    // would spin on.
    released = true;
    ASSERT_TRUE(ended);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 42);
    EXPECT_TRUE(voidReturned);
    EXPECT_EQ(looper.watchedDescriptors(), 0u)
        << "the pool's eventfd is watched only while work is out";
}

TEST_F(LooperTest, OffloadIsNotEndedByInterruptsWhichStayPending) {
    std::atomic<bool> released{false};
    int result = 0;
    // Starts as a non-null pointer, so that a nullptr at the end can only have come from the wait
    // below.
    fiber::Sync* nextWait = &mainFiber.done;
    Fiber* caller = startFiber([&] {
        result = fiber::offload([&] {
            while (!released) std::this_thread::yield();
            return 7;
        });
        fiber::Signal never;
        // Nobody signals never, so the wait can end only through the interrupt that offload left
        // pending.
        nextWait = fiber::waitFor(&never, &never);
        looper.shutdown();
    });
    // The caller already sits in offload here, because startFiber ran it that far, and its worker
    // cannot finish before released is set. The interrupt therefore arrives in the middle of the
    // call.
    caller->interrupt(1);
    fiber::spawn([&] {
        fiber::msleep(10);
        released = true;
    });
    bool ended = runLoop();
    released = true;
    ASSERT_TRUE(ended);
    EXPECT_EQ(result, 7);
    EXPECT_EQ(nextWait, nullptr) << "the interrupt ended the next wait";
}

TEST_F(LooperTest, OffloadRunsNoMoreCallsAtOnceThanThePoolHasThreads) {
    fiber::setOffloadThreads(3);
    std::atomic<int> running{0}, most{0};
    int sum = 0;
    fiber::TaskGroup callers;
    for (int i = 0; i < 12; ++i)
        callers.spawn([&, i] {
            // The right side of += is evaluated first, so sum is read only after the fiber
            // resumes. Additions made by other callers in the meantime are kept. sum needs no
            // atomic, as only fibers on this one thread touch it.
            sum += fiber::offload([&, i] {
                int now = ++running;
                int seen = most.load();
                // Raises most to now unless it is already as high. A failed exchange reloads seen:
                // with now 3 and seen 2, if another worker stores 3 first, seen becomes 3 and the
                // loop stops.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                // Keeps each call running long enough for others to overlap it, or the maximum
                // would say little about the limit.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                --running;
                return i;
            });
        });
    startThenShutdown([&] { callers.joinAll(); });
    ASSERT_TRUE(runLoop());
    fiber::setOffloadThreads(2);
    // Each caller gets its own index back: 0 + 1 + ... + 11 = 66.
    EXPECT_EQ(sum, 66);
    EXPECT_GE(most.load(), 1);
    EXPECT_LE(most.load(), 3);
}

TEST_F(LooperTest, ResolveHostTakesNumericAddressesAndLocalNames) {
    struct Case {
        const char* name;
        int result;
        int error;
    };
    const Case cases[] = {{"127.0.0.1", 0, 0},
                          {"::1", 0, 0},
                          {"localhost", 0, 0},
                          {"", -1, EINVAL},
                          {nullptr, -1, EINVAL}};
    // Sized up front, because each lookup writes through a pointer to its element and the elements
    // must not move.
    std::vector<sockaddr_storage> found(std::size(cases));
    std::vector<int> results, errors;
    startThenShutdown([&] {
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            results.push_back(fiber::resolveHost(cases[i].name, 8080, &found[i], 10000));
            errors.push_back(errno);
        }
    });
    ASSERT_TRUE(runLoop());
    ASSERT_EQ(results.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Streaming a null char pointer is undefined, so the null case gets a printable name.
        const char* name = cases[i].name ? cases[i].name : "(null)";
        EXPECT_EQ(results[i], cases[i].result) << name;
        // errno means something only after a failure, so successful cases skip this comparison and
        // have their address checked instead.
        if (cases[i].result) {
            EXPECT_EQ(errors[i], cases[i].error) << name;
            continue;
        }
        const sockaddr_storage& a = found[i];
        // localhost may resolve to either family, so both are accepted and each is checked in its
        // own layout.
        ASSERT_TRUE(a.ss_family == AF_INET || a.ss_family == AF_INET6) << name;
        if (a.ss_family == AF_INET) {
            auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
            EXPECT_EQ(ntohs(v4.sin_port), 8080) << name;
            EXPECT_EQ(ntohl(v4.sin_addr.s_addr), INADDR_LOOPBACK) << name;
        } else {
            auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
            EXPECT_EQ(ntohs(v6.sin6_port), 8080) << name;
            EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) << name;
        }
    }
}

TEST_F(LooperTest, InterruptedLookupEndsAtOnceAndIsDroppedWhenItFinishes) {
    int result = 0;
    bool dropped = false;
    Fiber* caller = startFiber([&] {
        sockaddr_storage address;
        result = fiber::resolveHost("localhost", 1, &address, 0);
        // The lookup goes on on its thread, and the pool watches its eventfd
        // until the lookup is back and freed.
        long long until = testsupport::monotonicMs() + 10000;
        while (looper.watchedDescriptors() && testsupport::monotonicMs() < until) fiber::msleep(1);
        // The loop above also ends at its ten second limit, so the count is read once more to tell
        // a dropped lookup from a timeout.
        dropped = looper.watchedDescriptors() == 0;
        looper.shutdown();
    });
    caller->interrupt(1);
    ASSERT_TRUE(runLoop());
    EXPECT_EQ(result, fiber::waitEnded);
    EXPECT_TRUE(dropped);
}

}  // namespace
