// Tearing connections down on the real host: fbclose ends every wait of the
// library on a descriptor, so that its number can go to the next connection
// at once without an old fiber touching the new file; a number reused after
// a plain close is still served; negative descriptors fail at once.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/looper_fixture.h"

using fiber::fbclose;
using fiber::fbread;
using fiber::fbreadall;
using fiber::fbwrite;
using fiber::fbwriteall;
using fiber::SocketEvent;
using fiber::SocketReadEvent;
using fiber::Sync;
using testsupport::LooperTest;
using testsupport::monotonicMs;
using testsupport::scheduleFiber;
using testsupport::startFiber;

namespace {

const std::string secret = "SECRET-FOR-CONN-2";

// One end of a connection for the library (number), the other for the test.
struct Connection {
    int number = -1;
    int peer = -1;
};

Connection connectPair() {
    int sv[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    return {sv[0], sv[1]};
}

// A new connection on a given number, as accept hands out the lowest free
// one; when the number is still open this is a plain close of its file.
Connection reconnect(int number) {
    Connection c = connectPair();
    if (c.number != number) {
        EXPECT_EQ(dup2(c.number, number), number);
        close(c.number);
        c.number = number;
    }
    return c;
}

// Everything the peer end can read now.
std::string readAll(int fd) {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
    return got;
}

// A runner registration on a descriptor that acts once when it is reported,
// inside the callback phase of the pass whose readiness woke the fibers.
struct OnReport {
    std::function<void()> act;
    static void cb(void* ctx, int, unsigned int) {
        auto* self = static_cast<OnReport*>(ctx);
        std::function<void()> act = std::move(self->act);
        self->act = nullptr;
        if (act) act();
    }
};

struct Outcome {
    int result = 0;
    int error = 0;
    void set(int r) {
        result = r;
        error = errno;
    }
    bool badDescriptor() const { return result == -1 && error == EBADF; }
};

class CloseTest : public LooperTest {
protected:
    std::vector<int> toClose;
    void passWithoutWaiting() {
        looper.longest = 0;
        looper.runOnce();
        looper.longest = kel::ThinRunner::forever;
    }
    void TearDown() override {
        LooperTest::TearDown();
        for (int fd : toClose) close(fd);
    }
    // Closes `number` with fbclose, hands it to a new connection whose peer
    // has sent `secret`, and starts serve on it; in a callback, so serve
    // runs after the fibers already woken.
    Connection closeAndReuse(int number, std::function<void(int)> serve) {
        EXPECT_EQ(fbclose(number), 0);
        EXPECT_EQ(fiber::FSock::fsocks.count(number), 0u) << "the old record is still found";
        Connection next = reconnect(number);
        toClose.push_back(next.number);
        toClose.push_back(next.peer);
        EXPECT_EQ(write(next.peer, secret.data(), secret.size()), ssize_t(secret.size()));
        scheduleFiber([serve, number] { serve(number); });
        return next;
    }
};

// A reader in the registry and one displaced into its transfer step are both
// woken by readiness of the old connection; in that same pass, before they
// run, the connection is closed with fbclose and its number given to the
// next client. Neither touches the new file; its own reader gets its data.
TEST_F(CloseTest, ReadersWokenInThePassOfTheCloseNeverReadTheNextConnection) {
    Connection old = connectPair();
    toClose.push_back(old.peer);
    Outcome displaced, holder;
    char displacedBuf[64] = {}, holderBuf[64] = {};
    startFiber([&] { displaced.set(fbread(old.number, displacedBuf, sizeof displacedBuf)); });
    startFiber([&] { holder.set(fbread(old.number, holderBuf, sizeof holderBuf)); });
    drain();  // the displaced reader now waits inside its transfer
    std::string served;
    OnReport closer{[&] {
        closeAndReuse(old.number, [&](int number) {
            char buf[64];
            int n = fbreadall(number, buf, unsigned(secret.size()));
            if (n > 0) served.assign(buf, std::size_t(n));
            looper.shutdown();
        });
    }};
    looper.addSocket(old.number, &closer, OnReport::cb, kel::Readable);
    ASSERT_EQ(write(old.peer, "old", 3), 3);
    ASSERT_TRUE(runLoop());
    EXPECT_TRUE(displaced.badDescriptor()) << displaced.result << " errno " << displaced.error;
    EXPECT_TRUE(holder.badDescriptor()) << holder.result << " errno " << holder.error;
    EXPECT_EQ(std::string(displacedBuf) + std::string(holderBuf), "");
    EXPECT_EQ(served, secret);
}

// A writer blocked on a full send buffer is displaced into its transfer step
// by a second writer; the peer then drains the old connection, which wakes
// both, and in that pass the connection is closed and its number reused. No
// byte meant for the old connection reaches the new one, none of the new
// one's reaches the old peer, and both old writers fail with EBADF.
TEST_F(CloseTest, WritersWokenInThePassOfTheCloseNeverWriteToTheNextConnection) {
    Connection old = connectPair();
    toClose.push_back(old.peer);
    int small = 4096;
    setsockopt(old.number, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string filler(4096, 'f');
    std::size_t filled = 0;
    for (ssize_t n; (n = write(old.number, filler.data(), filler.size())) > 0;)
        filled += std::size_t(n);
    ASSERT_EQ(errno, EAGAIN);
    std::vector<char> meantForOld(1 << 20, 'A');
    Outcome blocked, second;
    startFiber([&] {
        blocked.set(fbwriteall(old.number, meantForOld.data(), unsigned(meantForOld.size())));
    });
    startFiber([&] { second.set(fbwrite(old.number, meantForOld.data(), 1)); });
    drain();  // the blocked writer now waits inside its transfer
    Connection next;
    const std::string hello = "HELLO-CONN-2";
    bool sent = false;
    OnReport closer{[&] {
        next = closeAndReuse(old.number, [&](int number) {
            sent = fbwriteall(number, hello.data(), unsigned(hello.size())) == int(hello.size());
            looper.shutdown();
        });
    }};
    looper.addSocket(old.number, &closer, OnReport::cb, kel::Writable);
    EXPECT_EQ(readAll(old.peer).size(), filled);  // makes the old connection writable
    ASSERT_TRUE(runLoop());
    EXPECT_TRUE(blocked.badDescriptor()) << blocked.result << " errno " << blocked.error;
    EXPECT_TRUE(second.badDescriptor()) << second.result << " errno " << second.error;
    EXPECT_TRUE(sent);
    EXPECT_EQ(readAll(next.peer), hello);
    EXPECT_EQ(read(old.peer, filler.data(), filler.size()), 0)
        << "the old peer got more than it drained";
}

// Waits on wait objects built directly, plain, timed and beside another
// object, end when fbclose closes their descriptor, at once and as if the
// event had fired; a registry event in a composite wait ends broken, and a
// timed transfer fails with EBADF.
TEST_F(CloseTest, DirectWaitsEndAtOnceAsIfTheEventHadFired) {
    Connection c = connectPair();
    toClose.push_back(c.peer);
    fiber::Signal other;
    struct Ended {
        const Sync* expected = nullptr;
        const Sync* got = nullptr;
    } plain, timed, composite, registry;
    Outcome timedRead;
    const unsigned int limit = 20000;
    startFiber([&] {
        SocketEvent ev(c.number, 1);
        plain.expected = &ev;
        plain.got = fiber::waitFor(&ev);
        EXPECT_TRUE(ev.closed);
    });
    startFiber([&] {
        SocketEvent ev(c.number, 4 | 1);
        timed.expected = &ev;
        timed.got = fiber::waitFor(&ev, limit);
    });
    startFiber([&] {
        SocketEvent ev(c.number, 1);
        composite.expected = &ev;
        composite.got = fiber::waitFor(&other, &ev);
    });
    startFiber([&] {
        SocketReadEvent ev(c.number);
        registry.expected = &ev;
        registry.got = fiber::waitFor(&ev, &other);
        EXPECT_TRUE(ev.broken);
    });
    startFiber([&] {
        char buf[8];
        timedRead.set(fiber::read(c.number, buf, sizeof buf, limit));
    });
    long long start = monotonicMs();
    int closed = -9;
    startThenShutdown([&] {
        closed = fbclose(c.number);
        fiber::msleep(1);  // the others run and finish first
    });
    ASSERT_TRUE(runLoop());
    EXPECT_LT(monotonicMs() - start, limit / 2) << "a wait ran into its limit";
    EXPECT_EQ(closed, 0);
    for (const Ended* e : {&plain, &timed, &composite, &registry}) EXPECT_EQ(e->got, e->expected);
    EXPECT_TRUE(timedRead.badDescriptor()) << timedRead.result << " errno " << timedRead.error;
}

// A plain close while a fiber still waits on the old socket, and the number
// goes to a new socket that already has data: a new reader is served, by a
// timed read beside a stale reader, or by fbread beside a stale writer
// blocked on a full buffer. (Whatever the stale fiber then does on the
// number reaches the new socket: a plain close cannot prevent that.)
TEST_F(CloseTest, NumberReusedAfterAPlainCloseIsServed) {
    for (bool timed : {true, false}) {
        SCOPED_TRACE(timed ? "fiber::read with a limit" : "fbread");
        Connection old = connectPair();
        if (!timed) {
            int small = 4096;
            setsockopt(old.number, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            std::string filler(4096, 'f');
            while (write(old.number, filler.data(), filler.size()) > 0) {
            }
        }
        int running = 2;
        auto finished = [&] {
            if (--running == 0) looper.shutdown();
        };
        startFiber([&] {
            char buf[64] = {};
            timed ? fbread(old.number, buf, sizeof buf) : fbwrite(old.number, buf, 1);
            finished();
        });
        passWithoutWaiting();                     // epoll now watches the old socket
        Connection next = reconnect(old.number);  // closes the old socket
        close(old.peer);
        ASSERT_EQ(write(next.peer, secret.data(), secret.size()), ssize_t(secret.size()));
        std::string served;
        startFiber([&] {
            char buf[64];
            int n = timed ? fiber::read(next.number, buf, sizeof buf, 5000)
                          : fbread(next.number, buf, sizeof buf);
            if (n > 0) served.assign(buf, std::size_t(n));
            fbclose(next.number);  // ends the stale wait, if it still waits
            finished();
        });
        ASSERT_TRUE(runLoop());
        EXPECT_EQ(served, secret);
        close(next.peer);
    }
}

// A fiber accepting on a listener that fbclose closes, whose number then
// goes to a new listener with a client queued: the old accept gives up and
// never takes the new listener's client, which its own accept gets.
TEST_F(CloseTest, AcceptOnAClosedListenerNeverTouchesTheNextOne) {
    int old = fiber::listenTcp("127.0.0.1", 0);
    ASSERT_GE(old, 0);
    int stale = -9, staleError = 0, accepted = -9;
    startFiber([&] {
        stale = fiber::accept(old);
        staleError = errno;
    });
    startThenShutdown([&] {
        EXPECT_EQ(fbclose(old), 0);
        int fresh = fiber::listenTcp("127.0.0.1", 0);
        ASSERT_GE(fresh, 0);
        if (fresh != old) {
            ASSERT_EQ(dup2(fresh, old), old);
            close(fresh);
        }
        int client = fiber::connectTcp("127.0.0.1", (unsigned short)fiber::localPort(old), 5000);
        EXPECT_GE(client, 0);
        fiber::msleep(20);  // the old accept runs first
        accepted = fiber::accept(old, 5000);
        for (int fd : {accepted, client, old})
            if (fd >= 0) fbclose(fd);
    });
    ASSERT_TRUE(runLoop());
    EXPECT_EQ(stale, -1);
    EXPECT_EQ(staleError, EBADF);
    EXPECT_GE(accepted, 0);
}

// A negative descriptor is never open: every transfer fails at once with
// EBADF from its system call instead of waiting for ever.
TEST_F(CloseTest, NegativeDescriptorsFailAtOnce) {
    char buf[4] = {};
    const std::vector<std::pair<const char*, std::function<int()>>> calls = {
        {"fbread", [&] { return fbread(-1, buf, sizeof buf); }},
        {"fbreadall", [&] { return fbreadall(-1, buf, sizeof buf); }},
        {"fbwrite", [&] { return fbwrite(-1, buf, sizeof buf); }},
        {"fbwriteall", [&] { return fbwriteall(-2, buf, sizeof buf); }},
        {"read", [&] { return fiber::read(-1, buf, sizeof buf, 0); }},
        {"timed read", [&] { return fiber::read(-1, buf, sizeof buf, 20000); }},
        {"write", [&] { return fiber::write(-3, buf, sizeof buf, 0); }},
        {"fbclose", [&] { return fbclose(-1); }},
    };
    std::vector<Outcome> outcomes(calls.size());
    long long start = monotonicMs();
    startThenShutdown([&] {
        for (std::size_t i = 0; i < calls.size(); ++i) outcomes[i].set(calls[i].second());
    });
    ASSERT_TRUE(runLoop(15000));
    EXPECT_LT(monotonicMs() - start, 10000);
    for (std::size_t i = 0; i < calls.size(); ++i)
        EXPECT_TRUE(outcomes[i].badDescriptor())
            << calls[i].first << ": " << outcomes[i].result << " errno " << outcomes[i].error;
}

}  // namespace
