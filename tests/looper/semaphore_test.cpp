// fiber::Semaphore against the recording host: units handed over first
// come, first served, limits rounded up to the tick, interrupts that race
// a hand-over, and the checked errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>

#include "looper/looper.h"
#include "tests/support/misuse.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/recording_host.h"

using fiber::Fiber;
using fiber::Semaphore;
using testing::ElementsAre;
using testsupport::expectMisuse;
using testsupport::startFiber;
using testsupport::Trace;
namespace rec = kel::recording;

namespace {

using SemaphoreTest = testsupport::RecordingRunnerTest;

TEST_F(SemaphoreTest, UnitsGoToWaitersInTheOrderTheyCame) {
    Semaphore units(1);
    EXPECT_TRUE(units.tryAcquire());
    EXPECT_FALSE(units.tryAcquire());
    // startFiber runs each fiber until acquire blocks, so the waiters queue up as a, b, c.
    for (const char* name : {"a", "b", "c"})
        startFiber([&, name] {
            trace.push_back(std::string(name) + (units.acquire() ? " got" : " failed"));
        });
    // Both units are assigned to a and b at once, although neither has run yet. A newcomer
    // therefore cannot overtake them.
    units.release(2);
    EXPECT_FALSE(units.tryAcquire()) << "both units belong to the woken waiters";
    drain();
    EXPECT_EQ(trace, (Trace{"a got", "b got"}));
    // One of the three units goes to c and nobody else waits, which leaves two available.
    units.release(3);
    drain();
    EXPECT_EQ(trace, (Trace{"a got", "b got", "c got"}));
    EXPECT_EQ(units.available(), 2u);
}

TEST_F(SemaphoreTest, LimitRoundsUpToTheTickAndEndsTheWait) {
    Semaphore units(0);
    int results[2] = {-1, -1};
    startFiber([&] { results[0] = units.acquireFor(15); });
    // A limit of 15 becomes a timer of 2 and the limit of 1 below a timer of 1: a part of a tick
    // counts as a whole one.
    EXPECT_THAT(rec::log(), ElementsAre("addTimer(2) -> #1"));
    rec::fireTimer(rec::timers().at(0).handle);
    drain();
    EXPECT_EQ(results[0], 0);
    startFiber([&] { results[1] = units.acquireFor(1); });
    // The release comes before the second timer fires, so the wait has to cancel it. The log shows
    // removeTimer for #2 only, since #1 had already fired.
    units.release();
    drain();
    EXPECT_EQ(results[1], 1);
    EXPECT_EQ(units.available(), 0u);
    EXPECT_THAT(rec::log(),
                ElementsAre("addTimer(2) -> #1", "addTimer(1) -> #2", "removeTimer(#2)"));
}

// A waiter interrupted just before or just after a release: the unit goes
// to exactly one fiber, and an interrupt that lost the race stays pending.
TEST_F(SemaphoreTest, InterruptRacingAReleaseLosesNoUnit) {
    for (bool interruptFirst : {true, false}) {
        Semaphore units(0);
        fiber::Signal never;
        int first = -1, second = -1;
        bool nextWaitEnded = false;
        Fiber* waiter = startFiber([&] {
            first = units.acquire();
            if (first) nextWaitEnded = fiber::waitFor(&never, &never) == nullptr;
        });
        startFiber([&] { second = units.acquire(); });
        // Neither waiter has run again between the interrupt and the release, so the semaphore
        // itself must pass over the interrupted one.
        if (interruptFirst) waiter->interrupt(1);
        units.release();
        if (!interruptFirst) waiter->interrupt(1);
        drain();
        if (interruptFirst) {
            EXPECT_EQ(first, 0);
            EXPECT_EQ(second, 1) << "the unit passes to the next waiter";
        } else {
            EXPECT_EQ(first, 1) << "handed over before the interrupt";
            EXPECT_TRUE(nextWaitEnded) << "the interrupt stays pending";
            // The only unit went to the first waiter, so the second still waits. It must be served
            // before units goes out of scope, as destroying a semaphore with waiters is a checked
            // error.
            units.release();
            drain();
            EXPECT_EQ(second, 1);
        }
        EXPECT_EQ(units.available(), 0u) << interruptFirst;
    }
}

TEST_F(SemaphoreTest, MisuseIsACheckedError) {
    expectMisuse(
        [] {
            // Allocated with new so that it can be destroyed while the fiber is still blocked in
            // acquire.
            auto* units = new Semaphore(0);
            startFiber([units] { units->acquire(); });
            delete units;
        },
        "fiber::Semaphore destroyed while fibers wait on it");
    // The count already stands at the largest unsigned value, so one more unit would wrap it to 0.
    expectMisuse([] { Semaphore(UINT_MAX).release(); },
                 "fiber::Semaphore released beyond its largest count");
}

}  // namespace
