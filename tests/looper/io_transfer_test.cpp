// Blocking I/O of fibers on the real host: pipes, socketpairs and TCP on
// loopback, blocking and non-blocking descriptors.
#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/io_channels.h"
#include "tests/support/looper_fixture.h"

using fiber::fbbreak;
using fiber::fbread;
using fiber::fbreadall;
using fiber::fbwrite;
using fiber::fbwriteall;
using fiber::Fiber;
using iotest::Channel;
using iotest::Transport;
using testsupport::LooperTest;
using testsupport::monotonicMs;
using testsupport::startFiber;

namespace {

constexpr long long generous = 5000;

struct Kind {
    Transport transport;
    bool nonBlocking;
};

std::string kindName(const testing::TestParamInfo<Kind>& info) {
    return std::string(iotest::name(info.param.transport)) +
           (info.param.nonBlocking ? "NonBlocking" : "Blocking");
}

const Kind everyKind[] = {
    {Transport::Pipe, false},      {Transport::Pipe, true}, {Transport::SocketPair, false},
    {Transport::SocketPair, true}, {Transport::Tcp, false}, {Transport::Tcp, true},
};

class TransferTest : public LooperTest, public testing::WithParamInterface<Kind> {
protected:
    Channel c;
    void SetUp() override {
        c = iotest::channel(GetParam().transport, GetParam().nonBlocking);
        ASSERT_TRUE(c.ok());
    }
};

INSTANTIATE_TEST_SUITE_P(Descriptors, TransferTest, testing::ValuesIn(everyKind), kindName);

TEST_P(TransferTest, ReadAllAssemblesShortWritesAndStopsAtEndOfFile) {
    const auto data = iotest::pattern(3000, 1);
    bool writesOk = true;
    startFiber([&] {
        for (std::size_t at = 0; at < data.size(); at += 7) {
            unsigned int n = unsigned(std::min<std::size_t>(7, data.size() - at));
            if (fbwriteall(c.out, &data[at], n) != int(n)) writesOk = false;
        }
        c.closeOut();
    });
    std::vector<unsigned char> whole(1000), rest(4096);
    int first = -9, second = -9, atEnd = -9;
    startThenShutdown([&] {
        first = fbreadall(c.in, whole.data(), unsigned(whole.size()));
        second = fbreadall(c.in, rest.data(), unsigned(rest.size()));
        atEnd = fbread(c.in, rest.data(), 1);
    });
    ASSERT_TRUE(runLoop());
    EXPECT_TRUE(writesOk);
    EXPECT_EQ(first, 1000);
    EXPECT_EQ(second, 2000) << "stops at the end of file";
    EXPECT_EQ(atEnd, 0);
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), data.begin()));
    EXPECT_TRUE(std::equal(rest.begin(), rest.begin() + 2000, data.begin() + 1000));
}

// Through buffers of a few KiB the write is cut into many partial ones. A
// blocking descriptor's write only returns once everything has gone, which
// stalls the whole loop, so there the reader is a thread of its own.
TEST_P(TransferTest, WriteAllPushesMegabytesThroughSmallBuffers) {
    iotest::shrinkBuffers(GetParam().transport, c);
    const auto data = iotest::pattern(4 << 20, 2);
    int written = -9;
    startFiber([&] {
        written = fbwriteall(c.out, data.data(), unsigned(data.size()));
        c.closeOut();
    });
    iotest::Checksum got;
    std::size_t total = 0;
    int lastRead = -9;
    auto reader = [&](auto readOnce) {
        std::vector<unsigned char> buf(1500);
        for (;;) {
            int n = readOnce(buf.data(), unsigned(buf.size()));
            lastRead = n;
            if (n <= 0) break;
            got.add(buf.data(), std::size_t(n));
            total += std::size_t(n);
        }
    };
    std::thread peer;
    if (GetParam().nonBlocking) {
        startThenShutdown([&] { reader([&](void* b, unsigned n) { return fbread(c.in, b, n); }); });
    } else {
        peer = std::thread(
            [&] { reader([&](void* b, unsigned n) { return int(::read(c.in, b, n)); }); });
        startThenShutdown([&] {
            while (written == -9) fiber::msleep(10);
        });
    }
    bool finished = runLoop(40000);
    if (peer.joinable()) peer.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(written, int(data.size()));
    EXPECT_EQ(lastRead, 0);
    EXPECT_EQ(total, data.size());
    EXPECT_EQ(got.result(), iotest::checksum(data));
}

TEST_P(TransferTest, EndOfFileReachesAWaitingReader) {
    int result = -9;
    char buf[8];
    startThenShutdown([&] { result = fbread(c.in, buf, sizeof buf); });
    startFiber([&] {
        fiber::msleep(20);
        c.closeOut();
    });
    ASSERT_TRUE(runLoop());
    EXPECT_EQ(result, 0);
}

class IoTest : public LooperTest {};

TEST_F(IoTest, PeerResetReachesAWaitingReader) {
    for (bool nonBlocking : {false, true}) {
        SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
        Channel c = iotest::tcpPair();
        ASSERT_TRUE(c.ok());
        iotest::setNonBlocking(c.in, nonBlocking);
        int result = -9, error = 0;
        char buf[8];
        bool done = false;
        startFiber([&] {
            result = fbread(c.in, buf, sizeof buf);
            error = errno;
            done = true;
        });
        startThenShutdown([&] {
            fiber::msleep(20);
            linger abort{1, 0};  // close with a reset instead of an end of file
            setsockopt(c.out, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            c.closeOut();
            while (!done) fiber::msleep(10);
        });
        ASSERT_TRUE(runLoop());
        EXPECT_EQ(result, -1);
        EXPECT_EQ(error, ECONNRESET);
    }
}

TEST_F(IoTest, TimedReadGivesMinusFourWhenNothingComes) {
    Channel c = iotest::channel(Transport::Pipe, false);
    int expired = -9, arrived = -9;
    long long waited = 0;
    char buf[8] = {};
    startThenShutdown([&] {
        long long start = monotonicMs();
        expired = fiber::read(c.in, buf, sizeof buf, 50);
        waited = monotonicMs() - start;
        arrived = fiber::read(c.in, buf, sizeof buf, 10000);
    });
    startFiber([&] {
        fiber::msleep(100);
        if (::write(c.out, "late", 4) != 4) ADD_FAILURE();
    });
    ASSERT_TRUE(runLoop());
    EXPECT_EQ(expired, -4);
    EXPECT_GE(waited, 50);
    EXPECT_LT(waited, generous);
    EXPECT_EQ(arrived, 4);
    EXPECT_EQ(std::string(buf, 4), "late");
}

TEST_F(IoTest, InterruptEndsTheRegistryWait) {
    Channel c = iotest::channel(Transport::SocketPair, true);
    int during = -9, pending = -9;
    char buf[8];
    Fiber* reader = startFiber([&] { during = fbread(c.in, buf, sizeof buf); });
    startThenShutdown([&] {
        fiber::msleep(20);
        reader->interrupt(1);
        Fiber::current->interrupt(2);
        pending = fbread(c.in, buf, sizeof buf);
        fiber::msleep(20);  // let the interrupted reader finish
    });
    ASSERT_TRUE(runLoop());
    EXPECT_EQ(during, -4);
    EXPECT_EQ(pending, -4);
}

// Datagram-like sockets keep each message whole, so readers racing for one
// descriptor each get a message or nothing.
Channel seqpacketPair() {
    Channel c;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0)
        c.in = fds[0], c.out = fds[1];
    return c;
}

// Sends messages one at a time, each once the previous one has been taken.
void sendOneByOne(int fd, const std::vector<std::string>& messages, const int& taken) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
        while (taken < int(i)) fiber::msleep(5);
        if (::write(fd, messages[i].data(), messages[i].size()) != ssize_t(messages[i].size()))
            ADD_FAILURE() << "write";
    }
}

// The first two readers are displaced into their transfer steps by the
// next, so the first message wakes both transfers at once: one takes it and
// the other's read fails with EAGAIN and goes back to waiting.
TEST_F(IoTest, ReadersRacingOnANonBlockingDescriptorRetryWouldBlock) {
    Channel c = seqpacketPair();
    ASSERT_TRUE(c.ok());
    std::vector<std::string> got;
    int taken = 0;
    for (int i = 0; i < 3; ++i)
        startFiber([&] {
            char buf[16];
            int n = fbread(c.in, buf, sizeof buf);
            got.push_back(n > 0 ? std::string(buf, std::size_t(n)) : "result " + std::to_string(n));
            ++taken;
        });
    startThenShutdown([&] {
        sendOneByOne(c.out, {"one", "two", "three"}, taken);
        while (taken < 3) fiber::msleep(5);
    });
    ASSERT_TRUE(runLoop());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"one", "three", "two"}));
}

// An interrupt in the transfer step makes the read at once; on an empty
// non-blocking descriptor that fails with EAGAIN and the call goes on.
TEST_F(IoTest, InterruptInTheTransferStepDoesNotEndTheCall) {
    Channel c = seqpacketPair();
    ASSERT_TRUE(c.ok());
    std::vector<std::string> got;
    int taken = 0;
    auto reader = [&] {
        char buf[16];
        int n = fbread(c.in, buf, sizeof buf);
        got.push_back(n > 0 ? std::string(buf, std::size_t(n)) : "result " + std::to_string(n));
        ++taken;
    };
    Fiber* first = startFiber(reader);
    startFiber(reader);  // displaces the first into its transfer step
    startThenShutdown([&] {
        first->interrupt(1);
        fiber::msleep(20);
        sendOneByOne(c.out, {"one", "two"}, taken);
        while (taken < 2) fiber::msleep(5);
    });
    ASSERT_TRUE(runLoop());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
}

TEST_F(IoTest, WriterToAClosedPeerGetsEpipe) {
    signal(SIGPIPE, SIG_IGN);  // the process's choice; the library leaves it alone
    for (Transport t : {Transport::Pipe, Transport::SocketPair}) {
        SCOPED_TRACE(iotest::name(t));
        Channel c = iotest::channel(t, true);
        int one = -9, all = -9, oneError = 0, allError = 0;
        char buf[64] = {};
        startThenShutdown([&] {
            fiber::msleep(10);
            c.closeIn();
            one = fbwrite(c.out, buf, sizeof buf);
            oneError = errno;
            all = fbwriteall(c.out, buf, sizeof buf);
            allError = errno;
        });
        ASSERT_TRUE(runLoop());
        EXPECT_EQ(one, -1);
        EXPECT_EQ(oneError, EPIPE);
        EXPECT_EQ(all, -1);
        EXPECT_EQ(allError, EPIPE);
    }
}

TEST_F(IoTest, LibraryLeavesTheSigpipeDispositionAlone) {
    auto child = testsupport::runInChild([this] {
        signal(SIGPIPE, SIG_DFL);
        Channel c = iotest::channel(Transport::SocketPair, true);
        c.closeIn();
        char buf[8] = {};
        startThenShutdown([&] { fbwrite(c.out, buf, sizeof buf); });
        runLoop();
    });
    EXPECT_EQ(child.signal, SIGPIPE) << "a process that uses the library must ignore SIGPIPE";
}

// A reader in its transfer step and a writer in its registry wait share one
// socket. The reader's transfer event ends only its own registration; had it
// ended every registration of the descriptor, the writer's would go with it
// and the writer would never learn that the socket became writable.
class SharedSocketTest : public LooperTest {
protected:
    // The writer's result 300 ms after its socket became writable.
    int writerAfterReader(bool descriptorOnlyRemoval) {
        Channel c = iotest::channel(Transport::SocketPair, true);
        const int fd = c.in;
        std::vector<char> fill(65536);
        while (::write(fd, fill.data(), fill.size()) > 0) {
        }
        if (::write(c.out, "x", 1) != 1) ADD_FAILURE();  // readable, not writable
        int readResult = -9, writeResult = -9, seen = -9;
        char in = 0;
        startFiber([&] {
            readResult = fbread(fd, &in, 1);
            // What a removal by descriptor at the end of the transfer would do.
            if (descriptorOnlyRemoval) kel::getRunner()->removeSocket(fd);
        });
        startFiber([&] { writeResult = fbwrite(fd, "y", 1); });
        startThenShutdown([&] {
            while (readResult == -9) fiber::msleep(5);
            while (::read(c.out, fill.data(), fill.size()) > 0) {
            }
            fiber::msleep(300);
            seen = writeResult;
            fbbreak(fd);  // ends a lost wait so the case can finish
            fiber::msleep(10);
        });
        EXPECT_TRUE(runLoop());
        EXPECT_EQ(readResult, 1);
        return seen;
    }
};

TEST_F(SharedSocketTest, WriterIsWokenAfterTheReaderFinishes) {
    EXPECT_EQ(writerAfterReader(false), 1);
}

TEST_F(SharedSocketTest, RemovalByDescriptorWouldLoseTheWritersWakeup) {
    EXPECT_EQ(writerAfterReader(true), -9) << "the writer should still be waiting";
}

}  // namespace
