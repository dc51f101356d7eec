/*
 * Exercises how a wait on a signal ends: by firing, by an interrupt bit the fiber's mask accepts,
 * or by a plain interrupt. waitFor returns the signal in all three cases, so the tests tell them
 * apart by the trace and by the fiber's event, received and pending bits. A "remove s" entry means
 * that the fiber was withdrawn; without it, the signal fired. startFiber runs a fiber up to its
 * wait, scheduleFiber only makes it runnable, and drain() runs what is left.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/child.h"
#include "tests/support/fibers.h"

using fiber::Fiber;
using fiber::Signal;
using fiber::Sync;
using testsupport::FiberTest;
using testsupport::RecordingSignal;
using testsupport::runInChild;
using testsupport::scheduleFiber;
using testsupport::startFiber;
using testsupport::Trace;

namespace {

class WaitTest : public FiberTest {
protected:
    RecordingSignal s{"s", trace};

    // A stack fiber that waits on s once and records how the wait ended.
    Fiber* waiter(const char* name) {
        return startFiber([this, name] {
            Sync* result = fiber::waitFor(&s);
            trace.push_back(std::string(name) + (result == &s ? " woke" : " wrong result"));
        });
    }
};

TEST_F(WaitTest, FiringWakesTheWaiterWithEventCleared) {
    Fiber* f = waiter("F");
    EXPECT_EQ(f->event, &s);
    EXPECT_EQ(f->pprev, nullptr) << "a waiting fiber is off the ring";
    s.wakeupAll();
    EXPECT_EQ(f->event, nullptr);
    drain();
    EXPECT_EQ(trace, (Trace{"add s", "F woke"}));
}

TEST_F(WaitTest, WokenFibersRunInWaitOrderAfterThoseAlreadyRunnable) {
    waiter("A");
    waiter("B");
    // Made runnable before the signal fires, so it runs ahead of A and B, which join the ring
    // behind it.
    scheduleFiber([&] { trace.push_back("runnable"); });
    s.wakeupAll();
    drain();
    EXPECT_EQ(trace, (Trace{"add s", "add s", "runnable", "A woke", "B woke"}));
}

TEST_F(WaitTest, AcceptedInterruptEndsTheWaitAndWithdrawsTheFiber) {
    Fiber* f = waiter("F");
    f->interrupt(1);
    EXPECT_EQ(f->receivedInterrupts, 1u);
    EXPECT_EQ(f->event, nullptr);
    EXPECT_TRUE(s.sleepers.empty());
    s.wakeupAll();  // must not reach the fiber any more
    drain();
    EXPECT_EQ(trace, (Trace{"add s", "remove s", "F woke"}));
}

TEST_F(WaitTest, InterruptOutsideTheMaskIsDropped) {
    Fiber* f = waiter("F");
    // These fibers accept 1 and 2 but not 4. A bit outside the mask is neither received nor kept
    // pending, and the wait goes on until s fires.
    f->interrupt(4);
    EXPECT_EQ(f->event, &s);
    EXPECT_EQ(f->receivedInterrupts, 0u);
    EXPECT_EQ(f->pendingInterrupts, 0u);
    s.wakeupAll();
    drain();
    EXPECT_EQ(trace, (Trace{"add s", "F woke"}));
}

TEST_F(WaitTest, PendingAcceptedInterruptEndsTheNextWaitWithoutASwitch) {
    Fiber* f = scheduleFiber([&] {
        Fiber* self = Fiber::current;
        EXPECT_EQ(fiber::waitFor(&s), &s);
        EXPECT_EQ(Fiber::current, self);
        EXPECT_NE(self->pprev, nullptr) << "never left the ring";
        EXPECT_EQ(self->receivedInterrupts, 1u);
        EXPECT_EQ(self->pendingInterrupts, 0u);
        trace.push_back("returned");
    });
    // The fiber has not run yet, so the bit stays pending. Its waitFor then registers with s,
    // takes the bit and withdraws: 1 moves from pending to received.
    f->interrupt(1);
    EXPECT_EQ(f->pendingInterrupts, 1u);
    drain();
    EXPECT_EQ(trace, (Trace{"add s", "remove s", "returned"}));
}

TEST_F(WaitTest, PendingBitsOutsideTheMaskAreDiscardedAtTheNextWait) {
    Fiber* f = scheduleFiber([&] {
        fiber::waitFor(&s);
        trace.push_back("woke");
    });
    f->interrupt(4);
    // Lets the fiber run into its wait, which drops bit 4 instead of ending on it.
    Fiber::yield();
    EXPECT_EQ(f->event, &s) << "the wait proceeds";
    EXPECT_EQ(f->pendingInterrupts, 0u);
    s.wakeupAll();
    drain();
    EXPECT_EQ(trace, (Trace{"add s", "woke"}));
}

TEST_F(WaitTest, BitsSentToAWokenFiberThatHasNotRunBecomePending) {
    Fiber* f = startFiber([&] {
        fiber::waitFor(&s);
        fiber::waitFor(&s);  // ends at once on the pending bit
        EXPECT_EQ(Fiber::current->receivedInterrupts, 2u);
        trace.push_back("second wait ended");
    });
    s.wakeupAll();
    // The firing has already ended the first wait, so this bit cannot end it and is left for the
    // second one.
    f->interrupt(2);
    EXPECT_EQ(f->pendingInterrupts, 2u);
    drain();
    EXPECT_EQ(trace, (Trace{"add s", "add s", "remove s", "second wait ended"}));
}

TEST_F(WaitTest, ReceivedBitsAccumulateAcrossWaits) {
    Fiber* f = startFiber([&] {
        fiber::waitFor(&s);
        fiber::waitFor(&s);
        EXPECT_EQ(Fiber::current->receivedInterrupts, 3u);
        trace.push_back("done");
    });
    f->interrupt(1);
    // Takes the fiber to its second wait. Received bits are not cleared in between, so 1 and then
    // 2 add up to 3.
    Fiber::yield();
    f->interrupt(2);
    drain();
    EXPECT_EQ(trace.back(), "done");
}

TEST_F(WaitTest, PlainInterruptEndsAnyWaitAndRecordsNothing) {
    Fiber* f = waiter("F");
    Fiber* idle = scheduleFiber([] {});
    idle->interrupt();  // not waiting: nothing happens, nothing pending
    EXPECT_EQ(idle->pendingInterrupts, 0u);
    f->interrupt();
    EXPECT_EQ(f->receivedInterrupts, 0u);
    EXPECT_EQ(f->pendingInterrupts, 0u);
    drain();
    EXPECT_EQ(trace, (Trace{"add s", "remove s", "F woke"}));
}

TEST_F(WaitTest, MainFiberIgnoresInterruptBitsButNotPlainInterrupt) {
    // Runs only once the main fiber waits below, so both interrupts in it meet a waiting main
    // fiber. The plain one withdraws main at once, hence "remove s" before "interrupted main".
    scheduleFiber([&] {
        mainFiber.interrupt(3);
        EXPECT_EQ(mainFiber.event, &s) << "mask 0: the wait goes on";
        mainFiber.interrupt();
        trace.push_back("interrupted main");
    });
    mainFiber.interrupt(1);  // while running: discarded at the next wait
    EXPECT_EQ(fiber::waitFor(&s), &s);
    EXPECT_EQ(mainFiber.pendingInterrupts, 0u);
    EXPECT_EQ(mainFiber.receivedInterrupts, 0u);
    EXPECT_EQ(trace, (Trace{"add s", "remove s", "interrupted main"}));
}

TEST_F(WaitTest, OnlyFiberGoingToSleepEndsTheProcessUnlessAnInterruptIsPending) {
    // Nothing else is runnable in the child, so no one could fire the signal and the wait aborts
    // the process.
    auto result = runInChild([] {
        Signal never;
        fiber::waitFor(&never);
    });
    EXPECT_EQ(result.out, "ERROR: last fiber goes to sleep\n");
    EXPECT_EQ(result.signal, SIGABRT);

    Fiber* f = scheduleFiber([&] {
        // The pending bit ends the wait before f leaves the ring, so the process goes on although
        // f is alone there.
        Fiber::current->interrupt(1);
        Signal never;
        EXPECT_EQ(fiber::waitFor(&never), &never);
        trace.push_back("returned");
    });
    fiber::waitFor(&f->done);  // the main fiber leaves the ring: f is alone on it
    EXPECT_EQ(trace, (Trace{"returned"}));
}

// The expression is matched against the text of the assertion message; misuse runs in a child
// process, since the failed check aborts.
struct CheckCase {
    const char* expression;
    std::function<void(Signal&)> misuse;
};

TEST_F(WaitTest, ProtocolViolationsAreReportedWithExpressionFileAndFunction) {
    CheckCase cases[] = {
        {"!event",
         [](Signal& other) {
             // Setting event by hand makes the fiber look as if it were already waiting, which
             // waitOn must refuse.
             Fiber::current->event = &other;
             Fiber::current->waitOn(&other);
         }},
        {"event == s", [](Signal& other) { Fiber::current->wakeupOn(&other); }},
    };
    for (const CheckCase& c : cases) {
        auto result = runInChild([&] {
            Signal other;
            c.misuse(other);
        });
        EXPECT_EQ(result.signal, SIGABRT) << c.expression;
        // The message is matched in pieces, leaving out the line number, so edits to wait.cpp do
        // not break the test.
        EXPECT_NE(result.err.find(std::string("Assertion `") + c.expression + "' failed."),
                  std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find("fiber/wait.cpp:"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("fiber::Fiber::"), std::string::npos) << result.err;
    }
}

}  // namespace
