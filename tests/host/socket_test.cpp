// Descriptor registrations of the real runner, on socket pairs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/kel.h"
#include "tests/support/clock.h"
#include "tests/support/socket_pair.h"

namespace {

using testsupport::monotonicMs;

// A runner that never blocks for long, so a missing event shows as a
// bounded number of empty passes.
struct ShortWaits : kel::ThinRunner {
    unsigned int sleepTime(unsigned int ms) override { return ms < 20 ? ms : 20; }
};

using Pair = testsupport::SocketPair;

// One registration's owner: counts callbacks and keeps the last events.
struct Owner {
    kel::ThinRunner* runner = nullptr;
    int calls = 0;
    unsigned int last = 0;
    void (*then)(Owner*, int fd) = nullptr;
    static void cb(void* ctx, int fd, unsigned int events) {
        Owner* o = static_cast<Owner*>(ctx);
        ++o->calls;
        o->last = events;
        if (o->then) o->then(o, fd);
    }
};

// A regular file with no name, which epoll refuses to watch.
int anonymousFile() {
    char name[] = "/tmp/kel_socket_testXXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    unlink(name);
    return fd;
}

// Registers an owner on p's socket, makes it readable and runs a pass that
// delivers to it, so the runner's next wait follows a busy pass; then the
// owner withdraws and the number is handed to `file`. Returns the number.
int handOverAfterABusyPass(kel::ThinRunner& runner, Pair& p, int file) {
    Owner first;
    runner.addSocket(p.fd[0], &first, Owner::cb, kel::Readable);
    p.send();
    runner.runOnce();
    EXPECT_EQ(first.calls, 1);
    int number = p.fd[0];
    runner.removeSocket(number, &first);
    EXPECT_EQ(dup2(file, number), number);
    return number;
}

// Armed, its callback ends its own registration, hands `number` to
// newSocket and registers second on it in place of oldOwner.
struct Reuser {
    kel::ThinRunner* runner;
    Owner* oldOwner;
    Owner* second;
    int number;
    int newSocket;
    bool armed = true;
    int calls = 0;
    static void cb(void* ctx, int fd, unsigned int) {
        Reuser* r = static_cast<Reuser*>(ctx);
        ++r->calls;
        if (!r->armed) return;
        r->runner->removeSocket(fd, r);
        r->runner->removeSocket(r->number, r->oldOwner);
        ASSERT_EQ(dup2(r->newSocket, r->number), r->number);  // closes the old socket
        r->runner->addSocket(r->number, r->second, Owner::cb, kel::Readable);
    }
};

// Passes until done() holds, for at most a second: a number reused behind
// the runner's back is watched again within two of its rounds of checks.
template <class Done>
void passUntil(kel::ThinRunner& runner, Done done) {
    for (long long end = monotonicMs() + 1000; !done() && monotonicMs() < end;) runner.runOnce();
}

// Long rounds 200 ms apart.
struct LongRoundsSoon : ShortWaits {
    LongRoundsSoon() { setRecheckDelay(1); }
};

// Hands old's number to fresh while a duplicate keeps the old file open,
// makes the old file readable and registers second on the number, within
// the interest epoll keeps for the old file's entry, which now answers for
// the number. Returns the duplicate.
int answeredForByAClosedDuplicate(kel::ThinRunner& runner, Pair& old, Pair& fresh, Owner& second) {
    Owner first;
    int number = old.fd[0];
    runner.addSocket(number, &first, Owner::cb, kel::Readable);
    runner.runOnce();
    int keep = dup(number);
    runner.removeSocket(number, &first);
    EXPECT_EQ(dup2(fresh.fd[0], number), number);
    old.send();
    runner.addSocket(number, &second, Owner::cb, kel::Readable);
    return keep;
}

// Then the fresh socket becomes readable: second must hear of it, once.
void expectTheFreshSocketWatched(kel::ThinRunner& runner, Pair& fresh, Owner& second) {
    int before = second.calls;
    fresh.send();
    passUntil(runner, [&] { return second.calls != before; });
    EXPECT_EQ(second.calls, before + 1);
}

struct Sockets : testing::Test {
    ShortWaits runner;
    Pair p;
    void passes(int n) {
        for (int i = 0; i < n; ++i) runner.runOnce();
    }
};

TEST_F(Sockets, NoCallbackInsideAddSocketAndReadinessThatHeldBeforeIsReported) {
    Owner reader;
    p.send();
    runner.addSocket(p.fd[0], &reader, Owner::cb, kel::Readable);
    EXPECT_EQ(reader.calls, 0);
    runner.runOnce();
    EXPECT_EQ(reader.calls, 1);
    EXPECT_EQ(reader.last, unsigned(kel::Readable));
}

TEST_F(Sockets, LevelTriggeredUntilDrained) {
    Owner reader;
    runner.addSocket(p.fd[0], &reader, Owner::cb, kel::Readable);
    p.send();
    passes(3);
    EXPECT_EQ(reader.calls, 3);
    p.drain();
    passes(2);
    EXPECT_EQ(reader.calls, 3);
}

TEST_F(Sockets, CallbackRemovingItsOwnRegistrationGetsNoMore) {
    Owner reader;
    reader.runner = &runner;
    reader.then = [](Owner* o, int fd) { o->runner->removeSocket(fd, o); };
    runner.addSocket(p.fd[0], &reader, Owner::cb, kel::Readable);
    p.send();
    passes(3);
    EXPECT_EQ(reader.calls, 1);
}

// Both descriptors are ready in the same wait; whichever callback comes
// first removes the other's registration, which must then get nothing.
TEST_F(Sockets, RemovalInTheSamePassSuppressesAnEventAlreadyCollected) {
    Pair q;
    struct Killer {
        kel::ThinRunner* runner;
        int victimFd;
        void* victimCtx;
        int calls = 0;
        static void cb(void* ctx, int, unsigned int) {
            Killer* k = static_cast<Killer*>(ctx);
            ++k->calls;
            k->runner->removeSocket(k->victimFd, k->victimCtx);
        }
    };
    Killer a{&runner, q.fd[0], nullptr}, b{&runner, p.fd[0], nullptr};
    a.victimCtx = &b;
    b.victimCtx = &a;
    runner.addSocket(p.fd[0], &a, Killer::cb, kel::Readable);
    runner.addSocket(q.fd[0], &b, Killer::cb, kel::Readable);
    p.send();
    q.send();
    runner.runOnce();
    EXPECT_EQ(a.calls + b.calls, 1);
    int survivor = a.calls ? 0 : 1;
    passes(2);
    EXPECT_EQ(survivor == 0 ? b.calls : a.calls, 0) << "the removed one never comes";
}

// Registrations of one descriptor, run in order within one pass while the
// first callback rearranges them: it removes itself and the next one, then
// registers anew (taking the freed place). The removed one gets nothing, the
// third still gets its event, the new one only in later passes.
TEST_F(Sockets, CallbackRearrangingItsOwnDescriptorsRegistrations) {
    Owner second, third, renewed;
    struct First {
        kel::ThinRunner* runner;
        Owner* second;
        Owner* renewed;
        int calls = 0;
        static void cb(void* ctx, int fd, unsigned int) {
            First* f = static_cast<First*>(ctx);
            if (++f->calls > 1) return;
            f->runner->removeSocket(fd, f);
            f->runner->removeSocket(fd, f->second);
            f->runner->addSocket(fd, f->renewed, Owner::cb, kel::Readable);
        }
    } first{&runner, &second, &renewed};
    runner.addSocket(p.fd[0], &first, First::cb, kel::Readable);
    runner.addSocket(p.fd[0], &second, Owner::cb, kel::Readable);
    runner.addSocket(p.fd[0], &third, Owner::cb, kel::Readable);
    p.send();
    runner.runOnce();
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 0) << "removed by a callback of its own descriptor";
    EXPECT_EQ(third.calls, 1);
    EXPECT_EQ(renewed.calls, 0) << "made after the wait";
    runner.runOnce();
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 0);
    EXPECT_EQ(third.calls, 2);
    EXPECT_EQ(renewed.calls, 1);
    runner.removeSocket(p.fd[0]);
}

// A registration made by a callback during the pass does not receive the
// event already collected for its descriptor, only later ones.
TEST_F(Sockets, RegistrationMadeDuringAPassGetsNoEarlierEvent) {
    Owner late;
    struct Adder {
        kel::ThinRunner* runner;
        Owner* late;
        int calls = 0;
        static void cb(void* ctx, int fd, unsigned int) {
            Adder* a = static_cast<Adder*>(ctx);
            if (++a->calls == 1) a->runner->addSocket(fd, a->late, Owner::cb, kel::Readable);
        }
    } adder{&runner, &late};
    runner.addSocket(p.fd[0], &adder, Adder::cb, kel::Readable);
    p.send();
    runner.runOnce();
    EXPECT_EQ(adder.calls, 1);
    EXPECT_EQ(late.calls, 0);
    runner.runOnce();
    EXPECT_EQ(late.calls, 1);
}

// The same across descriptors: p's callback registers on q, whose event was
// collected in the same wait (both were ready when added, p first, so epoll
// reports p first).
TEST_F(Sockets, RegistrationMadeForAnotherDescriptorGetsNoEarlierEvent) {
    Pair q;
    Owner onQ, late;
    struct Adder {
        kel::ThinRunner* runner;
        int fd;
        Owner* late;
        static void cb(void* ctx, int, unsigned int) {
            Adder* a = static_cast<Adder*>(ctx);
            if (a->late) a->runner->addSocket(a->fd, a->late, Owner::cb, kel::Readable);
            a->late = nullptr;
        }
    } adder{&runner, q.fd[0], &late};
    runner.addSocket(p.fd[0], &adder, Adder::cb, kel::Readable);
    runner.addSocket(q.fd[0], &onQ, Owner::cb, kel::Readable);
    p.send();
    q.send(1);
    runner.runOnce();
    EXPECT_EQ(onQ.calls, 1);
    EXPECT_EQ(late.calls, 0);
    runner.runOnce();
    EXPECT_EQ(late.calls, 1);
}

TEST_F(Sockets, SeveralRegistrationsOfOneDescriptorEachGetTheirOwnBits) {
    Owner reader, writer, both;
    runner.addSocket(p.fd[0], &reader, Owner::cb, kel::Readable);
    runner.addSocket(p.fd[0], &writer, Owner::cb, kel::Writable);
    runner.addSocket(p.fd[0], &both, Owner::cb, kel::Readable | kel::Writable);
    runner.runOnce();  // writable only
    EXPECT_EQ(reader.calls, 0);
    EXPECT_EQ(writer.calls, 1);
    EXPECT_EQ(writer.last, unsigned(kel::Writable));
    EXPECT_EQ(both.last, unsigned(kel::Writable));
    p.send();
    runner.runOnce();
    EXPECT_EQ(reader.last, unsigned(kel::Readable));
    EXPECT_EQ(writer.last, unsigned(kel::Writable));
    EXPECT_EQ(both.last, unsigned(kel::Readable | kel::Writable));
}

TEST_F(Sockets, HangUpReachesEveryRegistrationAsItsOwnMask) {
    Owner reader, writer;
    runner.addSocket(p.fd[0], &reader, Owner::cb, kel::Readable);
    runner.addSocket(p.fd[0], &writer, Owner::cb, kel::Writable);
    close(p.fd[1]);
    p.fd[1] = -1;
    runner.runOnce();
    EXPECT_EQ(reader.last, unsigned(kel::Readable));
    EXPECT_EQ(writer.last, unsigned(kel::Writable));
    // The reader's system call then sees the end of file.
    char c;
    EXPECT_EQ(read(p.fd[0], &c, 1), 0);
}

TEST_F(Sockets, ContextFormsAddressOnlyTheirOwnRegistration) {
    Owner a, b;
    runner.addSocket(p.fd[0], &a, Owner::cb, kel::Readable);
    runner.addSocket(p.fd[0], &b, Owner::cb, kel::Readable);
    runner.changeSocket(p.fd[0], &a, kel::Writable);
    runner.runOnce();
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 0);
    runner.removeSocket(p.fd[0], &a);
    p.send();
    runner.runOnce();
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 1);
    // The descriptor-only forms act on every registration.
    Owner c;
    runner.addSocket(p.fd[0], &c, Owner::cb, kel::Readable);
    runner.changeSocket(p.fd[0], 0u);
    runner.runOnce();
    EXPECT_EQ(b.calls + c.calls, 1);
    runner.changeSocket(p.fd[0], kel::Readable);
    runner.removeSocket(p.fd[0]);
    runner.runOnce();
    EXPECT_EQ(b.calls + c.calls, 1);
}

// Two owners share a socket: a reader waiting for data and a writer that
// has finished its transfer and withdraws. The descriptor-only removal takes
// the reader's registration with it: its wake-up is lost and it would wait
// for ever. The context form keeps it.
TEST_F(Sockets, DescriptorOnlyRemovalLosesTheOtherOwnersWakeUp) {
    struct Case {
        const char* how;
        bool contextForm;
        bool readerWoken;
    };
    for (Case k :
         {Case{"removeSocket(fd)", false, false}, Case{"removeSocket(fd, ctx)", true, true}}) {
        SCOPED_TRACE(k.how);
        ShortWaits r;
        Pair s;
        Owner reader, writer;
        writer.runner = &r;
        writer.then = k.contextForm ? [](Owner* o, int fd) { o->runner->removeSocket(fd, o); }
                                    : [](Owner* o, int fd) { o->runner->removeSocket(fd); };
        r.addSocket(s.fd[0], &reader, Owner::cb, kel::Readable);
        r.addSocket(s.fd[0], &writer, Owner::cb, kel::Writable);
        r.runOnce();  // the writer's transfer ends
        EXPECT_EQ(writer.calls, 1);
        s.send();  // the reader's data arrives
        long long end = monotonicMs() + 200;
        while (reader.calls == 0 && monotonicMs() < end) r.runOnce();
        EXPECT_EQ(reader.calls > 0, k.readerWoken);
    }
}

TEST_F(Sockets, RegularFileCountsAsAlwaysReady) {
    int fd = anonymousFile();
    ASSERT_GE(fd, 0);
    Owner reader;
    runner.addSocket(fd, &reader, Owner::cb, kel::Readable);
    runner.runOnce();
    EXPECT_EQ(reader.calls, 1);
    EXPECT_EQ(reader.last, unsigned(kel::Readable));
    runner.removeSocket(fd);
    runner.runOnce();
    EXPECT_EQ(reader.calls, 1);
    close(fd);
}

// Epoll's refusal is learnt only when the runner applies the registration,
// just before its wait; that wait must not block (here: until the timer).
TEST(RegularFile, FirstWaitAfterItsRegistrationDoesNotBlock) {
    kel::ThinRunner runner;
    int fd = anonymousFile();
    ASSERT_GE(fd, 0);
    bool expired = false;
    kel::TimerPtr bound = runner.addTimer(
        &expired, [](void* flag) { *static_cast<bool*>(flag) = true; }, 300);
    Owner writer;
    runner.addSocket(fd, &writer, Owner::cb, kel::Writable);
    long long start = monotonicMs();
    runner.runOnce();
    EXPECT_EQ(writer.calls, 1);
    EXPECT_LT(monotonicMs() - start, 2000) << "the pass waited for the timer";
    if (!expired) runner.removeTimer(bound);
    runner.removeSocket(fd, &writer);
    close(fd);
}

// The owner withdraws, closes its socket and a new socket gets the same
// number before the runner's next wait. The runner kept its epoll entry,
// which went with the close; the new socket's readiness must still come.
TEST_F(Sockets, DescriptorClosedAndReusedBetweenWaitsIsStillWatched) {
    Owner first, second;
    runner.addSocket(p.fd[0], &first, Owner::cb, kel::Readable);
    runner.runOnce();
    int number = p.fd[0];
    runner.removeSocket(number, &first);
    Pair fresh;
    ASSERT_EQ(dup2(fresh.fd[0], number), number);  // same number, another socket
    runner.addSocket(number, &second, Owner::cb, kel::Readable);
    fresh.send();
    long long end = monotonicMs() + 2000;
    while (second.calls == 0 && monotonicMs() < end) runner.runOnce();
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(first.calls, 0);
}

// An earlier callback of the same pass hands a number to a new socket and
// registers it again, while an event of the old socket under that number is
// still to be delivered: that event vouches for the old socket only, so the
// new one must still be watched.
TEST_F(Sockets, NumberReusedWhileItsOldEventAwaitsDeliveryIsStillWatched) {
    Pair old, fresh;
    Owner oldOwner, second;
    Reuser reuser{&runner, &oldOwner, &second, old.fd[0], fresh.fd[0]};
    // Both ready before they are added, in this order: epoll reports them so.
    p.send();
    old.send();
    runner.addSocket(p.fd[0], &reuser, Reuser::cb, kel::Readable);
    runner.addSocket(old.fd[0], &oldOwner, Owner::cb, kel::Readable);
    runner.runOnce();
    ASSERT_EQ(reuser.calls, 1);
    ASSERT_EQ(oldOwner.calls, 0) << "the old socket's event came first";
    fresh.send();
    for (int i = 0; i < 10 && second.calls == 0; ++i) runner.runOnce();
    EXPECT_EQ(second.calls, 1);
    runner.removeSocket(reuser.number, &second);
}

// Plain close while a registration of the old socket remains, and the
// number goes to a new socket that already has data. Whether the new
// owner adds a registration or changes the remaining one to its own
// interest, and whether the loop blocks (20 ms) or never does, the new
// socket is reported; the stale registration sees it too (it is still
// registered on the number).
TEST(SocketReuse, NumberReusedWhileAnOldRegistrationRemainsIsWatched) {
    struct FixedBound : kel::ThinRunner {
        unsigned int bound = 0;
        unsigned int sleepTime(unsigned int) override { return bound; }
    };
    for (bool byChange : {false, true})
        for (unsigned int bound : {0u, 20u}) {
            SCOPED_TRACE(testing::Message()
                         << (byChange ? "change" : "add") << ", bound " << bound);
            FixedBound runner;
            runner.bound = bound;
            Pair old, fresh;
            Owner stale, second;
            // Writable interest is reported every pass while the old socket
            // lives, so the runner has seen epoll watch it.
            runner.addSocket(old.fd[0], &stale, Owner::cb, kel::Writable);
            runner.runOnce();
            ASSERT_EQ(stale.calls, 1);
            runner.changeSocket(old.fd[0], &stale, kel::Readable);
            runner.runOnce();
            int number = old.fd[0];
            ASSERT_EQ(dup2(fresh.fd[0], number), number);  // closes the old socket
            fresh.send();
            Owner& reported = byChange ? stale : second;
            if (byChange)
                runner.changeSocket(number, &stale, kel::Readable);
            else
                runner.addSocket(number, &second, Owner::cb, kel::Readable);
            int before = reported.calls;
            passUntil(runner, [&] { return reported.calls != before; });
            EXPECT_EQ(reported.calls, before + 1);
            EXPECT_EQ(reported.last, kel::Readable);
            runner.removeSocket(number);
        }
}

// A negative descriptor is never open: every registration on one is
// reported at once, with the bits of its mask, so its owner makes the
// system call and learns EBADF; removal ends the reports.
TEST_F(Sockets, NegativeDescriptorIsReportedAtOnceUntilRemoved) {
    Owner minusOne, minusTwo;
    runner.addSocket(-1, &minusOne, Owner::cb, kel::Readable);
    runner.addSocket(-2, &minusTwo, Owner::cb, kel::Readable | kel::Writable);
    struct Seen {
        int fd = 0;
        static void cb(void* ctx, int fd, unsigned int) { static_cast<Seen*>(ctx)->fd = fd; }
    } seen;
    runner.addSocket(-7, &seen, Seen::cb, kel::Writable);
    long long start = monotonicMs();
    runner.runOnce();
    EXPECT_LT(monotonicMs() - start, 2500) << "the pass blocked";
    EXPECT_EQ(minusOne.calls, 1);
    EXPECT_EQ(minusOne.last, kel::Readable);
    EXPECT_EQ(minusTwo.last, kel::Readable | kel::Writable);
    EXPECT_EQ(seen.fd, -7);
    runner.removeSocket(-1, &minusOne);
    runner.removeSocket(-2);
    runner.removeSocket(-7, &seen);
    passes(2);
    EXPECT_EQ(minusOne.calls, 1);
    EXPECT_EQ(minusTwo.calls, 1);
}

// The same, while an always-writable socket keeps every pass busy, so the
// loop never goes idle: whether the runner blocks between passes (20 ms) or
// never does (0, as with fibers always runnable), the new socket is watched.
TEST(SocketReuse, DescriptorReusedWhileTheLoopIsBusyIsStillWatched) {
    struct FixedBound : kel::ThinRunner {
        unsigned int bound = 0;
        unsigned int sleepTime(unsigned int) override { return bound; }
    };
    for (unsigned int bound : {0u, 20u}) {
        SCOPED_TRACE(bound);
        FixedBound runner;
        runner.bound = bound;
        Pair p, busy, fresh;
        Owner second, busyOwner;
        runner.addSocket(busy.fd[0], &busyOwner, Owner::cb, kel::Writable);
        int number = handOverAfterABusyPass(runner, p, fresh.fd[0]);
        runner.addSocket(number, &second, Owner::cb, kel::Readable);
        fresh.send();
        passUntil(runner, [&] { return second.calls != 0; });
        EXPECT_EQ(second.calls, 1);
        EXPECT_GE(busyOwner.calls, 2);
        runner.removeSocket(number, &second);
        runner.removeSocket(busy.fd[0], &busyOwner);
    }
}

// A socket's number, its registrations gone and back after a busy pass, now
// names a regular file, which epoll refuses: that is learnt only when the
// runner checks the number, and the loop must not block until the timer.
TEST(SocketReuse, NumberReusedByARegularFileDoesNotBlockTheWait) {
    kel::ThinRunner runner;
    Pair p;
    Owner second;
    int file = anonymousFile();
    ASSERT_GE(file, 0);
    int number = handOverAfterABusyPass(runner, p, file);
    close(file);
    runner.addSocket(number, &second, Owner::cb, kel::Readable);
    bool expired = false;
    kel::TimerPtr bound = runner.addTimer(
        &expired, [](void* flag) { *static_cast<bool*>(flag) = true; }, 500);
    long long start = monotonicMs();
    passUntil(runner, [&] { return second.calls != 0; });
    EXPECT_EQ(second.calls, 1);
    EXPECT_LT(monotonicMs() - start, 2500) << "the loop waited for the timer";
    if (!expired) runner.removeTimer(bound);
    runner.removeSocket(number, &second);
}

// A socket closed while a duplicate of it stays open leaves behind an epoll
// entry the runner cannot delete by number. Its events must not reach the
// new owner of the number, and the loop must not spin on them.
TEST_F(Sockets, StaleEntryOfAClosedDuplicatedSocketDoesNotSpinTheLoop) {
    Owner first;
    runner.addSocket(p.fd[0], &first, Owner::cb, kel::Readable);
    runner.runOnce();
    int keep = dup(p.fd[0]);
    ASSERT_GE(keep, 0);
    runner.removeSocket(p.fd[0], &first);
    close(p.fd[0]);
    p.fd[0] = -1;
    p.send();  // the old file, still open through keep, becomes readable
    int n = 0;
    long long end = monotonicMs() + 300;
    while (monotonicMs() < end) {
        runner.runOnce();
        ++n;
    }
    // Waits of 20 ms: about 15 passes; a spinning loop makes thousands.
    EXPECT_LT(n, 200);
    EXPECT_EQ(first.calls, 0);
    close(keep);
}

// The same socket closed behind the runner's back while its registrations
// are gone, and its number reused at once: the old file's entry, kept alive
// by the duplicate, answers for the number when it is registered again, and
// its events reach the new registration. Once the old file is quiet the new
// one must still be watched: the long round asks epoll about every number
// a report vouched for.
TEST(SocketReuse, NumberAClosedDuplicateAnsweredForIsWatchedAfterTheLongRound) {
    LongRoundsSoon runner;
    Pair old, fresh;
    Owner second;
    int number = old.fd[0];
    int keep = answeredForByAClosedDuplicate(runner, old, fresh, second);
    ASSERT_GE(keep, 0);
    runner.runOnce();
    char byte;
    ASSERT_EQ(read(keep, &byte, 1), 1);  // the old file is quiet again
    expectTheFreshSocketWatched(runner, fresh, second);
    runner.removeSocket(number, &second);
    close(keep);
}

// The same, but the old file stays readable and the new registration is
// renewed by every callback, as a reader renews its wait after EAGAIN: the
// number is reported and renewed again between any two rounds, and the
// long round must ask epoll about it all the same. The new file is not
// readable, so once it is watched the callbacks stop.
TEST(SocketReuse, NumberAClosedDuplicateAnswersForWhileRenewedIsWatchedAfterTheLongRound) {
    LongRoundsSoon runner;
    Pair old, fresh;
    Owner second;
    second.runner = &runner;
    second.then = [](Owner* o, int fd) {
        o->runner->removeSocket(fd, o);
        o->runner->addSocket(fd, o, Owner::cb, kel::Readable);
    };
    int number = old.fd[0];
    int keep = answeredForByAClosedDuplicate(runner, old, fresh, second);
    ASSERT_GE(keep, 0);
    int before = -1;
    for (long long end = monotonicMs() + 1000; second.calls != before && monotonicMs() < end;) {
        before = second.calls;
        runner.runOnce();
    }
    EXPECT_EQ(second.calls, before) << "the old file's events still come";
    expectTheFreshSocketWatched(runner, fresh, second);
    runner.removeSocket(number, &second);
    close(keep);
}

// A read renewed within kept interest and then reported, as in every
// steady exchange; then a plain close and a new socket under the number,
// registered within the interest kept for the old one. The report vouched
// for the old socket only: the new one must be watched within two rounds
// (50 ms apart here), not at the long round 10 s on.
TEST_F(Sockets, NumberReusedAfterAReportedRenewalIsWatchedWithinTwoRounds) {
    Pair old, fresh;
    Owner first, second;
    int number = old.fd[0];
    runner.addSocket(number, &first, Owner::cb, kel::Readable);
    runner.runOnce();
    runner.removeSocket(number, &first);
    runner.addSocket(number, &first, Owner::cb, kel::Readable);
    old.send();
    runner.runOnce();
    ASSERT_EQ(first.calls, 1);
    runner.removeSocket(number, &first);
    ASSERT_EQ(dup2(fresh.fd[0], number), number);  // closes the old socket
    runner.addSocket(number, &second, Owner::cb, kel::Readable);
    fresh.send();
    passUntil(runner, [&] { return second.calls != 0; });
    EXPECT_EQ(second.calls, 1);
    runner.removeSocket(number, &second);
}

// As the test above, but the number waits for its check already when a
// callback hands it to a new socket and registers it again, before its old
// socket's event of the same wait is delivered: that event, too, vouches
// for the old socket only.
TEST_F(Sockets, PendingNumberReusedWhileItsOldEventAwaitsDeliveryIsStillWatched) {
    Pair old, fresh;
    Owner oldOwner, second;
    Reuser reuser{&runner, &oldOwner, &second, old.fd[0], fresh.fd[0]};
    reuser.armed = false;
    // Both ready before they are added, in this order: epoll reports them so,
    // in every wait while they stay ready.
    p.send();
    old.send();
    runner.addSocket(p.fd[0], &reuser, Reuser::cb, kel::Readable);
    runner.addSocket(old.fd[0], &oldOwner, Owner::cb, kel::Readable);
    runner.runOnce();
    ASSERT_EQ(oldOwner.calls, 1);
    runner.removeSocket(old.fd[0], &oldOwner);
    runner.addSocket(old.fd[0], &oldOwner, Owner::cb, kel::Readable);  // renewed: pending
    reuser.armed = true;
    runner.runOnce();
    ASSERT_EQ(reuser.calls, 2);
    ASSERT_EQ(oldOwner.calls, 1) << "the old socket's event came first";
    fresh.send();
    passUntil(runner, [&] { return second.calls != 0; });
    EXPECT_EQ(second.calls, 1);
    runner.removeSocket(reuser.number, &second);
}

TEST_F(Sockets, IdleLoopDoesNotSpinOnInterestKeptWhileBusy) {
    // The reader flips to writing and back: the write interest is kept while
    // busy. Once idle the loop must block again instead of being woken by
    // the always-writable socket.
    Owner reader, writer;
    runner.addSocket(p.fd[0], &reader, Owner::cb, kel::Readable);
    p.send();
    runner.runOnce();
    runner.removeSocket(p.fd[0], &reader);
    runner.addSocket(p.fd[0], &writer, Owner::cb, kel::Writable);
    runner.runOnce();
    runner.removeSocket(p.fd[0], &writer);
    p.drain();
    runner.addSocket(p.fd[0], &reader, Owner::cb, kel::Readable);
    int n = 0;
    long long end = monotonicMs() + 300;
    while (monotonicMs() < end) {
        runner.runOnce();
        ++n;
    }
    EXPECT_LT(n, 200);
    EXPECT_EQ(writer.calls, 1);
    EXPECT_EQ(reader.calls, 1);
}

}  // namespace
