// TimerEvent and msleep against the recording host: the exact timer calls,
// the idle and armed states, and who is woken when.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include "looper/timer_event.h"
#include "tests/support/child.h"
#include "tests/support/fibers.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/recording_host.h"

using fiber::Fiber;
using fiber::Sync;
using fiber::TimerEvent;
using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::Probe;
using testsupport::scheduleFiber;
using testsupport::startFiber;
using testsupport::Trace;
namespace rec = kel::recording;

namespace {

// Runs TimerEvent with timers that fire only when a test says so. After every test the recorded
// calls are searched for a removeTimer whose timer was no longer pending, so each test also checks
// that rule without naming it.
class TimerTest : public testsupport::RecordingRunnerTest {
protected:
    // An expired timer must never be handed back to the runner.
    void TearDown() override {
        RecordingRunnerTest::TearDown();
        for (const rec::Call& c : rec::calls()) {
            if (c.op == "removeTimer") {
                EXPECT_TRUE(c.pending) << "removeTimer of a finished timer #" << c.serial;
            }
        }
    }

    // Fails unless exactly one timer is pending, so a test that uses it also shows that no second
    // timer was left behind. The fibers it wakes run in the next drain.
    static void fireOnlyTimer() {
        std::vector<rec::PendingTimer> pending = rec::timers();
        ASSERT_EQ(pending.size(), 1u);
        rec::fireTimer(pending[0].handle);
    }
};

TEST_F(TimerTest, LimitsBecomeTruncatedTicks) {
    // A tick is 10 ms and the rest is dropped: 9 ms gives 0 ticks, 25 ms gives 2. The largest
    // unsigned value gives 429496729, which rounding up by adding before the division would miss
    // through overflow.
    const struct {
        unsigned int ms, ticks;
    } cases[] = {{1, 0}, {5, 0}, {9, 0}, {10, 1}, {25, 2}, {100, 10}, {4294967295u, 429496729}};
    for (const auto& c : cases) {
        // Starts the log and the serial numbers afresh, so that every case expects timer #1.
        rec::reset();
        bool returned = false;
        startFiber([&] {
            fiber::msleep(c.ms);
            returned = true;
        });
        EXPECT_THAT(rec::log(), ElementsAre("addTimer(" + std::to_string(c.ticks) + ") -> #1"))
            << c.ms;
        EXPECT_FALSE(returned) << c.ms << " ms: a limit that is not 0 always waits for its timer";
        fireOnlyTimer();
        drain();
        EXPECT_TRUE(returned) << c.ms;
        EXPECT_EQ(rec::log().size(), 1u) << c.ms << " ms: nothing to cancel once the timer fired";
    }
}

TEST_F(TimerTest, SleepOfZeroMakesNoHostCallAndGivesNoOtherFiberATurn) {
    scheduleFiber([&] { trace.push_back("other"); });
    // "other" is already scheduled, so if this call gave up its turn, "other" would come before
    // "main" in the trace.
    fiber::msleep(0);
    trace.push_back("main");
    drain();
    startFiber([&] {  // from a stack fiber as well
        scheduleFiber([&] { trace.push_back("other"); });
        fiber::msleep(0);
        trace.push_back("sleeper");
    });
    drain();
    EXPECT_EQ(trace, (Trace{"main", "other", "sleeper", "other"}));
    EXPECT_THAT(rec::log(), IsEmpty());
}

TEST_F(TimerTest, InterruptedSleepReturnsEarlyAndCancelsItsTimer) {
    bool returned = false;
    Fiber* sleeper = startFiber([&] {
        fiber::msleep(250);
        returned = true;
    });
    // The interrupt comes while timer #1 is still pending, so the sleeper has to cancel it; a
    // sleep that ends by its timer makes no such call.
    sleeper->interrupt(1);
    drain();
    EXPECT_TRUE(returned);
    EXPECT_THAT(rec::log(), ElementsAre("addTimer(25) -> #1", "removeTimer(#1)"));
    EXPECT_THAT(rec::timers(), IsEmpty());
}

TEST_F(TimerTest, ArmingPassesTheEventAsContextAndDisarmingOnlyCancelsALiveTimer) {
    TimerEvent event;
    event.resetTimer(0);
    EXPECT_THAT(rec::log(), IsEmpty()) << "resetTimer(0) on an idle event";
    event.resetTimer(100);
    ASSERT_EQ(rec::calls().size(), 1u);
    EXPECT_EQ(rec::calls()[0].ctx, &event);
    EXPECT_EQ(event.timer, rec::calls()[0].timer);
    // On an armed event 0 cancels the timer and clears the field. The same call again finds the
    // field null and makes no host call.
    event.resetTimer(0);
    EXPECT_EQ(event.timer, nullptr);
    event.resetTimer(0);
    EXPECT_THAT(rec::log(), ElementsAre("addTimer(10) -> #1", "removeTimer(#1)"));
}

TEST_F(TimerTest, RearmingCancelsTheOldTimerFirstAndTheSleeperWaitsForTheNewOne) {
    TimerEvent event;
    bool woken = false;
    event.resetTimer(100);
    startFiber([&] {
        EXPECT_EQ(fiber::waitFor(&event), &event);
        woken = true;
    });
    // Saved because resetTimer puts the new handle in event.timer, and the old one is needed to
    // show that it can no longer fire.
    kel::TimerPtr old = event.timer;
    event.resetTimer(50);
    EXPECT_THAT(rec::log(),
                ElementsAre("addTimer(10) -> #1", "removeTimer(#1)", "addTimer(5) -> #2"));
    EXPECT_FALSE(rec::fireTimer(old)) << "the old timer is gone";
    // If rearming had woken the sleeper, it would run here and set woken.
    drain();
    EXPECT_FALSE(woken);
    fireOnlyTimer();
    EXPECT_EQ(event.timer, nullptr) << "cleared before anybody is woken";
    drain();
    EXPECT_TRUE(woken);
    event.resetTimer(0);  // the timer fired: nothing to cancel
    EXPECT_EQ(rec::log().size(), 3u);
}

// The event keeps no memory of a firing: with no sleeper the firing is lost, and a fiber that
// waits later needs a new one. The timer field is cleared all the same, so the event can be armed
// again without a cancel.
TEST_F(TimerTest, FiringWithNobodyAsleepIsNotRemembered) {
    TimerEvent event;
    event.resetTimer(30);
    fireOnlyTimer();
    EXPECT_EQ(event.timer, nullptr);
    bool woken = false;
    startFiber([&] {
        fiber::waitFor(&event);
        woken = true;
    });
    drain();
    EXPECT_FALSE(woken) << "an earlier firing does not end a later wait";
    event.resetTimer(20);
    fireOnlyTimer();
    drain();
    EXPECT_TRUE(woken);
    EXPECT_THAT(rec::log(), ElementsAre("addTimer(3) -> #1", "addTimer(2) -> #2"));
}

TEST_F(TimerTest, DestroyingAnArmedEventCancelsItsTimerBeforeWakingItsSleepers) {
    auto event = std::make_unique<TimerEvent>();
    // Used after the event is destroyed, but then only as an address to compare with.
    Sync* face = event.get();
    event->resetTimer(100);
    Sync* result = nullptr;
    startFiber([&] {
        result = fiber::waitFor(face);
        trace.push_back("fiber");
    });
    Probe probe;
    std::vector<std::string> logWhenWoken;
    // Copies the log at the moment of waking, which is what proves the order: removeTimer is
    // already in it.
    probe.onWake = [&](Sync*) { logWhenWoken = rec::log(); };
    event->addSleeper(&probe);
    event.reset();
    // The probe is woken inside reset, whereas the fiber is only made ready there and runs in the
    // drain below.
    EXPECT_EQ(probe.wokenBy, std::vector<Sync*>{face});
    EXPECT_THAT(logWhenWoken, ElementsAre("addTimer(10) -> #1", "removeTimer(#1)"));
    drain();
    EXPECT_EQ(result, face);
    EXPECT_EQ(trace, (Trace{"fiber"}));
    EXPECT_THAT(rec::timers(), IsEmpty());
}

TEST_F(TimerTest, DestroyingAnIdleEventMakesNoHostCallAndStillWakesItsSleepers) {
    auto event = std::make_unique<TimerEvent>();
    Probe first, second;
    event->addSleeper(&first);
    event->addSleeper(&second);
    event.reset();
    EXPECT_EQ(first.wokenBy.size(), 1u);
    // Equal lists mean that the second probe, too, was woken once and by the same object.
    EXPECT_EQ(second.wokenBy, first.wokenBy);
    EXPECT_THAT(rec::log(), IsEmpty());
}

// An armed timer does not keep the only runnable fiber from being the last.
TEST_F(TimerTest, SleepOfTheOnlyRunnableFiberEndsTheProcess) {
    // The abort would end the test program, so it happens in a child. Comparing the whole output
    // also shows that the line after the sleep was never printed.
    testsupport::ChildResult child = testsupport::runInChild([] {
        fiber::msleep(100);
        std::printf("after the sleep\n");
    });
    EXPECT_EQ(child.out, "ERROR: last fiber goes to sleep\n");
    EXPECT_EQ(child.signal, SIGABRT);
}

}  // namespace
