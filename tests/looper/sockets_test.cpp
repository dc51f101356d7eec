// Listening, accepting and connecting from fibers on the real host, over
// loopback and unix sockets.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/descriptor_exhaustion.h"
#include "tests/support/looper_fixture.h"

using fiber::Task;
using testsupport::LooperTest;
using testsupport::monotonicMs;

namespace {

// A unix socket path in a directory of its own, removed afterwards.
class SocketDir {
public:
    SocketDir() {
        // mkdtemp replaces the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/fiberloop-sockets-XXXXXX";
        dir_ = mkdtemp(pattern) ? pattern : "";
    }
    ~SocketDir() {
        // The socket file goes first, because rmdir removes only empty directories. A test that
        // made no socket just gets a failed unlink, which is ignored.
        unlink(path().c_str());
        rmdir(dir_.c_str());
    }
    std::string path() const { return dir_ + "/s"; }

private:
    std::string dir_;
};

bool nonBlockingAndCloseOnExec(int fd) {
    // The two flags live in different places: O_NONBLOCK is a status flag of the open file, read
    // with F_GETFL, and FD_CLOEXEC belongs to the descriptor, read with F_GETFD.
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) && (fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

// A port on loopback that nobody listens on (bound once, then closed).
unsigned short unusedPort() {
    // Port 0 lets the kernel choose a free port, and localPort reads back which one it took.
    int fd = fiber::listenTcp("127.0.0.1", 0);
    int port = fiber::localPort(fd);
    close(fd);
    return static_cast<unsigned short>(port);
}

using SocketsTest = LooperTest;

enum class Endpoint { ipv4, ipv6, local };

TEST_F(SocketsTest, AcceptedAndConnectedEndsTalkWithoutBlockingOthers) {
    SocketDir dir;
    for (Endpoint endpoint : {Endpoint::ipv4, Endpoint::ipv6, Endpoint::local}) {
        // Printed as a number in failure messages: 0 is ipv4, 1 is ipv6 and 2 is local.
        SCOPED_TRACE(static_cast<int>(endpoint));
        int listener = endpoint == Endpoint::ipv4   ? fiber::listenTcp("127.0.0.1", 0)
                       : endpoint == Endpoint::ipv6 ? fiber::listenTcp("::1", 0)
                                                    : fiber::listenUnix(dir.path().c_str());
        if (listener < 0 && endpoint == Endpoint::ipv6 && errno == EADDRNOTAVAIL)
            continue;  // no IPv6 here
        ASSERT_GE(listener, 0) << strerror(errno);
        EXPECT_TRUE(nonBlockingAndCloseOnExec(listener));
        int port = endpoint == Endpoint::local ? 0 : fiber::localPort(listener);
        std::string got;
        int ticks = 0;
        startThenShutdown([&] {
            testsupport::Ticker ticker(ticks);
            // Server and client are fibers of the same thread, so a call that blocked the thread
            // on either side would keep the other from ever answering.
            Task server = fiber::spawn([&] {
                int connection = fiber::accept(listener, 10000);
                ASSERT_GE(connection, 0) << strerror(errno);
                EXPECT_TRUE(nonBlockingAndCloseOnExec(connection));
                char buf[5] = {};
                EXPECT_EQ(fiber::fbreadall(connection, buf, 5), 5);
                got.assign(buf, 5);
                fiber::fbwriteall(connection, "back", 4);
                close(connection);
            });
            int client = endpoint == Endpoint::ipv4 ? fiber::connectTcp("127.0.0.1", port, 10000)
                         : endpoint == Endpoint::ipv6
                             ? fiber::connectTcp("::1", port, 10000)
                             : fiber::connectUnix(dir.path().c_str(), 10000);
            ASSERT_GE(client, 0) << strerror(errno);
            EXPECT_TRUE(nonBlockingAndCloseOnExec(client));
            EXPECT_EQ(fiber::fbwriteall(client, "hello", 5), 5);
            char answer[4] = {};
            EXPECT_EQ(fiber::fbreadall(client, answer, 4), 4);
            EXPECT_EQ(std::string(answer, 4), "back");
            // The server fiber uses listener and got by reference, so it has to finish before the
            // checks after the loop read got and the listener is closed.
            EXPECT_TRUE(server.join());
            close(client);
        });
        ASSERT_TRUE(runLoop());
        EXPECT_EQ(got, "hello");
        EXPECT_GT(ticks, 0) << "other fibers ran meanwhile";
        close(listener);
        // Closing a unix listener leaves its file behind, and a later bind to the same path would
        // fail. For the TCP endpoints there is no file and the call does nothing.
        unlink(dir.path().c_str());
    }
}

TEST_F(SocketsTest, FailuresReportErrnoAndLeaveNoDescriptor) {
    SocketDir dir;
    struct Case {
        const char* what;
        int result;
        int error;
    };
    std::vector<Case> cases;
    // open returns the lowest free descriptor. Getting the same number again at the end shows that
    // nothing opened in between below it was left open.
    int firstFree = open("/dev/null", O_RDONLY);
    close(firstFree);
    startThenShutdown([&] {
        // The call under test has finished by the time record is entered, and errno is copied
        // before push_back can allocate and change it.
        auto record = [&](const char* what, int result) { cases.push_back({what, result, errno}); };
        record("refused", fiber::connectTcp("127.0.0.1", unusedPort(), 10000));
        record("no such unix socket", fiber::connectUnix(dir.path().c_str(), 10000));
        record("host name", fiber::connectTcp("localhost", 80, 10000));
        record("listen on a host name", fiber::listenTcp("localhost", 0));
        // 200 characters do not fit into sun_path, which holds 108 bytes on Linux.
        record("unix path too long", fiber::listenUnix(std::string(200, 'x').c_str()));
        int notSocket = open("/dev/null", O_RDONLY);
        record("accept on a non-socket", fiber::accept(notSocket, 10000));
        close(notSocket);
    });
    ASSERT_TRUE(runLoop());
    // In the order of the record calls above; the two lists are compared by position, so a new
    // case needs its entry at the same place in both.
    const int expected[] = {ECONNREFUSED, ENOENT, EINVAL, EINVAL, ENAMETOOLONG, ENOTSOCK};
    ASSERT_EQ(cases.size(), std::size(expected));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].result, -1) << cases[i].what;
#ifdef FIBERLOOP_EMULATED
        // qemu-user before 8.0 passes SO_ERROR on in the host's numbering
        // (111 on x86-64), which differs from MIPS's.
        if (expected[i] == ECONNREFUSED && cases[i].error == 111) continue;
#endif
        EXPECT_EQ(cases[i].error, expected[i]) << cases[i].what << ": " << strerror(cases[i].error);
    }
    int next = open("/dev/null", O_RDONLY);
    close(next);
    EXPECT_EQ(next, firstFree) << "a failed call left a descriptor open";
}

TEST_F(SocketsTest, PortIsSharedOnlyWhenAskedFor) {
    int first = fiber::listenTcp("127.0.0.1", 0, fiber::PortSharing::shared);
    ASSERT_GE(first, 0);
    auto port = static_cast<unsigned short>(fiber::localPort(first));
    int second = fiber::listenTcp("127.0.0.1", port, fiber::PortSharing::shared);
    EXPECT_GE(second, 0) << strerror(errno);
    // Both sockets that hold the port agreed to share it, yet a third one that does not ask for
    // sharing is still refused.
    EXPECT_EQ(fiber::listenTcp("127.0.0.1", port), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    close(first);
    close(second);
}

// A call ends with -4 when its limit passes or an interrupt comes, and with
// EBADF when fbclose closes its descriptor.
TEST_F(SocketsTest, LimitsInterruptsAndClosingEndTheWait) {
    SocketDir dir;
    int listener = fiber::listenTcp("127.0.0.1", 0);
    ASSERT_GE(listener, 0);
    // A unix listener with a queue of one, filled: a further connect finds no room.
    int crowded = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = dir.path();
    // copy writes no terminator; the zeroed address supplies it.
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(bind(crowded, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Linux lets the queue exceed the backlog by one, so a backlog of 0 still holds one
    // connection.
    ASSERT_EQ(listen(crowded, 0), 0);
    std::vector<int> queued;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, so that the connect which finds the queue full fails with EAGAIN instead
        // of stopping the whole test thread.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        // Stored before connect is tried, so the descriptor whose connect fails is closed at the
        // end as well.
        queued.push_back(fd);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
    }
    ASSERT_EQ(errno, EAGAIN) << "the unix queue did not fill";

    long long acceptMs = 0, connectMs = 0;
    int timedAccept = 0, timedConnect = 0, interrupted = 0, closed = 0, closedError = 0;
    startThenShutdown([&] {
        // The limited accept, the limited connect, the interrupted accept and the closed accept
        // all overlap, which also shows that ending one wait leaves the others alone.
        Task limited = fiber::spawn([&] {
            long long start = monotonicMs();
            timedAccept = fiber::accept(listener, 100);
            acceptMs = monotonicMs() - start;
        });
        Task connecting = fiber::spawn([&] {
            long long start = monotonicMs();
            timedConnect = fiber::connectUnix(dir.path().c_str(), 100);
            connectMs = monotonicMs() - start;
        });
        // Has no limit, so only the interrupt can end it.
        Task toInterrupt = fiber::spawn([&] { interrupted = fiber::accept(listener); });
        // A listener of its own, because closing the shared one would end the other accepts too.
        int doomed = fiber::listenTcp("127.0.0.1", 0);
        Task toClose = fiber::spawn([&] {
            closed = fiber::accept(doomed);
            closedError = errno;
        });
        // Gives the spawned fibers time to reach their waits, so that the interrupt and the close
        // meet fibers that are already waiting.
        fiber::msleep(20);
        toInterrupt.interrupt(1);
        toInterrupt.join();
        fiber::fbclose(doomed);
        toClose.join();
        limited.join();
        connecting.join();
    });
    ASSERT_TRUE(runLoop());
    EXPECT_EQ(timedAccept, -4);
    EXPECT_EQ(timedConnect, -4);
    EXPECT_EQ(interrupted, -4);
    EXPECT_EQ(closed, -1);
    EXPECT_EQ(closedError, EBADF);
    // Timers fire no sooner than their limit; the upper bound only catches a hang.
    EXPECT_GE(acceptMs, 99);  // whole milliseconds at both ends
    EXPECT_GE(connectMs, 99);
    EXPECT_LT(acceptMs, 10000);
    for (int fd : queued) close(fd);
    close(crowded);
    close(listener);
}

TEST_F(SocketsTest, ManyFibersAcceptOnOneListener) {
    int listener = fiber::listenTcp("127.0.0.1", 0);
    ASSERT_GE(listener, 0);
    auto port = static_cast<unsigned short>(fiber::localPort(listener));
    std::vector<int> accepted, connected;
    startThenShutdown([&] {
        std::vector<Task> acceptors;
        for (int i = 0; i < 3; ++i)
            acceptors.push_back(
                fiber::spawn([&] { accepted.push_back(fiber::accept(listener, 10000)); }));
        fiber::msleep(20);  // every acceptor waits
        // One connection for each acceptor: had a single connection been given to two fibers, or a
        // wake-up been lost, one of them would run into its limit and store a negative result.
        for (int i = 0; i < 3; ++i)
            connected.push_back(fiber::connectTcp("127.0.0.1", port, 10000));
        for (const Task& acceptor : acceptors) acceptor.join();
    });
    ASSERT_TRUE(runLoop());
    ASSERT_EQ(accepted.size(), 3u);
    // The size check alone is not enough, since a failed accept is stored in the vector as well.
    for (int fd : accepted) EXPECT_GE(fd, 0);
    for (int fd : connected) EXPECT_GE(fd, 0);
    for (int fd : accepted) close(fd);
    for (int fd : connected) close(fd);
    close(listener);
}

double cpuSeconds() {
    timespec t;
    // Counts processor time of the whole process and not elapsed time, so a sleeping process adds
    // almost nothing while a spinning one adds nearly its full share.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Out of descriptors, accept waits between attempts instead of spinning on
// the pending connection, and takes it once a descriptor is free again.
TEST_F(SocketsTest, AcceptOutOfDescriptorsBacksOffAndRecovers) {
    if (const char* why = testsupport::whyDescriptorsCannotRunOut()) GTEST_SKIP() << why;
    // Runs in a child process, because it lowers the descriptor limit and uses up every
    // descriptor, which would disturb the tests that follow.
    auto result = testsupport::runInChild(
        [this] {
            int listener = fiber::listenTcp("127.0.0.1", 0);
            int accepted = -1;
            double cpuWhileStarved = 0;
            long long wallWhileStarved = 0;
            startThenShutdown([&] {
                // The kernel completes the connection and queues it without an accept, so one is
                // already pending when the descriptors run out.
                int client = fiber::connectTcp(
                    "127.0.0.1", static_cast<unsigned short>(fiber::localPort(listener)), 10000);
                // Each failure has its own exit code from 10 to 14, so the parent's report tells
                // which step went wrong.
                if (listener < 0 || client < 0) _exit(10);
                Task acceptor = fiber::spawn([&] { accepted = fiber::accept(listener, 20000); });
                // A small limit on descriptors, so filling it is quick.
                rlimit limit;
                getrlimit(RLIMIT_NOFILE, &limit);
                // Only ever lowers the limit: 1024 becomes 256, while 128 stays as it is, so the
                // call needs no extra rights.
                limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
                setrlimit(RLIMIT_NOFILE, &limit);
                std::vector<int> filler;
                // Duplicates the listener until dup fails. No other call follows the failing one,
                // so the errno checked next is that of dup.
                for (int fd; (fd = dup(listener)) >= 0;) filler.push_back(fd);
                if (errno != EMFILE) _exit(11);
                double cpu = cpuSeconds();
                long long wall = monotonicMs();
                // Lets the acceptor run against the full table for a second while this fiber uses
                // no processor time itself.
                fiber::msleep(1000);
                cpuWhileStarved = cpuSeconds() - cpu;
                // The wall time is in milliseconds and the processor time in seconds, hence the
                // division by 1000 in the check below: 1000 ms of waiting allow 0.2 s of processor
                // time.
                wallWhileStarved = monotonicMs() - wall;
                // One free descriptor is enough for the pending connection. The join that follows
                // succeeds only if accept tries again by itself, as no new connection arrives to
                // wake it.
                close(filler.back());
                acceptor.join();
            });
            if (!runLoop(30000)) _exit(12);
            if (accepted < 0) _exit(13);
            // A spinning accept would use most of the processor it gets.
            if (cpuWhileStarved > 0.2 * double(wallWhileStarved) / 1000) _exit(14);
            // _exit skips exit handlers and static destructors, so the child does not run the
            // clean-up of the test program it was forked from.
            _exit(0);
        },
        60);
    EXPECT_EQ(result.exitCode, 0) << "signal " << result.signal << ": " << result.err << result.out;
}

}  // namespace
