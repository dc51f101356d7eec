/*
 * Exercises waits on several signals at once, where the first member to fire ends the wait and the
 * composite withdraws from the others. Members append "add" and "remove" entries to the trace
 * shared with the tests, so each expected trace gives registrations and withdrawals in order; a
 * member that fired shows no "remove". A fiber runs up to its wait inside startFiber, then the
 * test fires or interrupts, and drain() lets the woken fiber finish.
 */
#include <gtest/gtest.h>

#include <memory>

#include "tests/support/fibers.h"

using fiber::Fiber;
using fiber::Sync;
using fiber::SyncOr;
using testsupport::FiberTest;
using testsupport::RecordingSignal;
using testsupport::startFiber;
using testsupport::Trace;

namespace {

class SyncOrTest : public FiberTest {
protected:
    RecordingSignal a{"a", trace}, b{"b", trace}, c{"c", trace};
    // Not null at the start, so the null that an interrupt gives differs from a result never
    // written.
    Sync* result = &a;  // overwritten by the waiting fiber
    bool returned = false;

    // Callers name Sync for the first member, which lets nullptr stand there; the types of the
    // rest are deduced.
    template <typename... Members>
    Fiber* waitOnFirst(Members*... members) {
        return startFiber([=] {
            result = fiber::waitFor(members...);
            returned = true;
        });
    }
};

TEST_F(SyncOrTest, FirstMemberToFireWinsAndTheOthersAreLeft) {
    waitOnFirst<Sync>(&a, &b);
    EXPECT_EQ(trace, (Trace{"add a", "add b"}));
    b.wakeupAll();
    a.wakeupAll();  // before the fiber has run: it no longer reaches the composite
    drain();
    EXPECT_EQ(result, &b);
    EXPECT_TRUE(a.sleepers.empty());
    EXPECT_EQ(trace, (Trace{"add a", "add b", "remove a"}));
}

TEST_F(SyncOrTest, ThreeMembersReportTheOneThatFired) {
    waitOnFirst<Sync>(&a, &b, &c);
    c.wakeupAll();
    drain();
    EXPECT_EQ(result, &c);
    EXPECT_EQ(trace, (Trace{"add a", "add b", "add c", "remove a", "remove b"}));
}

TEST_F(SyncOrTest, InterruptDuringTheWaitGivesNullAndLeavesEveryMember) {
    // Both members are withdrawn in the order they were added. A wait on a single signal returns
    // that signal even when interrupted; this one returns null.
    Fiber* f = waitOnFirst<Sync>(&a, &b);
    f->interrupt(1);
    drain();
    EXPECT_TRUE(returned);
    EXPECT_EQ(result, nullptr);
    EXPECT_TRUE(a.sleepers.empty());
    EXPECT_TRUE(b.sleepers.empty());
    EXPECT_EQ(trace, (Trace{"add a", "add b", "remove a", "remove b"}));
}

TEST_F(SyncOrTest, PendingInterruptGivesNullWithoutLeavingTheRing) {
    startFiber([&] {
        // The fiber interrupts itself while running, so the bits are pending when the wait begins.
        // It still registers with both members and withdraws again before returning.
        Fiber::current->interrupt(2);
        result = fiber::waitFor(&a, &b);
        EXPECT_NE(Fiber::current->pprev, nullptr);
        returned = true;
    });
    EXPECT_TRUE(returned) << "the wait ended at once";
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(trace, (Trace{"add a", "add b", "remove a", "remove b"}));
}

TEST_F(SyncOrTest, SameMemberTwiceRegistersTwiceAndIsReported) {
    waitOnFirst<Sync>(&a, &a);
    EXPECT_EQ(a.sleepers.size(), 2u);
    // One firing releases both registrations, so the trace has no "remove a".
    a.wakeupAll();
    drain();
    EXPECT_EQ(result, &a);
    EXPECT_EQ(trace, (Trace{"add a", "add a"}));
}

TEST_F(SyncOrTest, DestroyedMemberEndsTheWaitAsIfItFired) {
    auto doomed = std::make_unique<RecordingSignal>("d", trace);
    // Kept for comparison only: the signal is gone by the time the fiber reports it.
    Sync* address = doomed.get();
    waitOnFirst<Sync>(&a, doomed.get());
    doomed.reset();
    drain();
    EXPECT_EQ(result, address);
    EXPECT_TRUE(a.sleepers.empty());
}

TEST_F(SyncOrTest, SharedCompositeRegistersOnceAndWakesItsSleepersInOrder) {
    SyncOr any;
    any.add(&a);
    any.add(&b);
    for (const char* name : {"F1", "F2"})
        startFiber([&, name] {
            // waitFor gives back the composite itself here; the member that fired is read from
            // any.fired.
            EXPECT_EQ(fiber::waitFor(&any), &any);
            trace.push_back(name);
        });
    EXPECT_EQ(a.sleepers.size(), 1u);
    a.wakeupAll();
    drain();
    EXPECT_EQ(any.fired, &a);
    EXPECT_EQ(trace, (Trace{"add a", "add b", "remove b", "F1", "F2"}));
}

TEST_F(SyncOrTest, DestroyingTheCompositeLeavesMembersBeforeWakingItsSleeper) {
    auto any = std::make_unique<SyncOr>();
    any->add(&a);
    any->add(&b);
    Sync* face = any.get();
    startFiber([&] {
        EXPECT_EQ(fiber::waitFor(face), face);
        trace.push_back("woken");
    });
    any.reset();
    EXPECT_TRUE(a.sleepers.empty());
    EXPECT_TRUE(b.sleepers.empty());
    drain();
    EXPECT_EQ(trace, (Trace{"add a", "add b", "remove a", "remove b", "woken"}));
}

TEST_F(SyncOrTest, MemberAddedDuringTheWaitCanEndIt) {
    SyncOr any;
    any.add(&a);
    startFiber([&] { fiber::waitFor(&any); });
    // The composite already has a sleeper, so add() registers with b at once.
    any.add(&b);
    EXPECT_EQ(b.sleepers.size(), 1u);
    b.wakeupAll();
    drain();
    EXPECT_EQ(any.fired, &b);
    EXPECT_EQ(trace, (Trace{"add a", "add b", "remove a"}));
}

// Null members are skipped by every pass: they never fire and are never touched.
TEST_F(SyncOrTest, NullMembersAreSkipped) {
    SyncOr any;
    any.add(nullptr);
    any.add(&a);
    Fiber* f = startFiber([&] { fiber::waitFor(&any); });
    any.add(nullptr);
    f->interrupt();  // the last sleeper leaves: the members are left, nulls skipped
    drain();
    EXPECT_EQ(trace, (Trace{"add a", "remove a"}));

    waitOnFirst<Sync>(nullptr, &b);
    b.wakeupAll();
    drain();
    EXPECT_EQ(result, &b);
}

}  // namespace
