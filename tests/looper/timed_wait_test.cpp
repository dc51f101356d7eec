// Timed waits and sleeping on the real host and the real clock. Elapsed
// times are checked only against lower bounds and generous upper bounds.
#include <gtest/gtest.h>

#include "tests/support/looper_fixture.h"

using fiber::Fiber;
using fiber::Signal;
using fiber::Sync;
using testsupport::LooperTest;
using testsupport::monotonicMs;
using testsupport::startFiber;
using testsupport::Trace;

namespace {

constexpr long long generous = 5000;

TEST_F(LooperTest, SleepingFiberLetsOtherFibersAndTheLoopRun) {
    int otherTurns = 0;
    bool loopTimerFired = false;
    bool sleeping = true;
    long long slept = 0;
    startFiber([&] {
        long long start = monotonicMs();
        fiber::msleep(50);
        slept = monotonicMs() - start;
        sleeping = false;
    });
    startFiber([&] {
        while (sleeping) {
            ++otherTurns;
            fiber::msleep(5);
        }
        looper.shutdown();
    });
    looper.addTimer(
        &loopTimerFired, [](void* flag) { *static_cast<bool*>(flag) = true; }, 1);
    ASSERT_TRUE(runLoop());
    EXPECT_GE(slept, 50);
    EXPECT_LT(slept, generous);
    EXPECT_GT(otherTurns, 1);
    EXPECT_TRUE(loopTimerFired);
}

// The fibers go to sleep one after another, and a loaded machine may stall
// between them, so the order is judged by the deadline each fiber had when it
// went to sleep (1 ms of slack for the clock's rounding).
TEST_F(LooperTest, SleepersWakeInTheOrderOfTheirDeadlines) {
    const unsigned int sleeps[] = {120, 30, 270, 60, 210, 90, 180, 150, 240, 300};
    constexpr std::size_t count = sizeof sleeps / sizeof sleeps[0];
    std::vector<long long> wokeDeadlines;
    for (unsigned int ms : sleeps)
        startFiber([this, &wokeDeadlines, ms] {
            long long deadline = monotonicMs() + ms;
            fiber::msleep(ms);
            wokeDeadlines.push_back(deadline);
            if (wokeDeadlines.size() == count) looper.shutdown();
        });
    ASSERT_TRUE(runLoop());
    ASSERT_EQ(wokeDeadlines.size(), count);
    for (std::size_t i = 1; i < count; ++i)
        EXPECT_LE(wokeDeadlines[i - 1], wokeDeadlines[i] + 1) << "wake-up " << i;
}

TEST_F(LooperTest, TimedWaitReturnsItsObjectWhenItFiresFirst) {
    Signal s, t;
    Sync* single = nullptr;
    Sync* pair = nullptr;
    long long elapsed = 0;
    startFiber([&] {
        long long start = monotonicMs();
        single = fiber::waitFor(&s, 10000);
        pair = fiber::waitFor(&s, &t, 10000);
        elapsed = monotonicMs() - start;
        looper.shutdown();
    });
    startFiber([&] {
        fiber::msleep(20);
        s.wakeupAll();
        fiber::msleep(20);
        t.wakeupAll();
    });
    ASSERT_TRUE(runLoop());
    EXPECT_EQ(single, &s);
    EXPECT_EQ(pair, &t);
    EXPECT_LT(elapsed, generous) << "the limits did not hold the waits";
}

TEST_F(LooperTest, TimedWaitGivesNullOnceItsLimitHasPassed) {
    Signal never;
    Sync* single = &never;
    Sync* pair = &never;
    long long elapsed = 0;
    startThenShutdown([&] {
        long long start = monotonicMs();
        single = fiber::waitFor(&never, 100);
        pair = fiber::waitFor(&never, &never, 30);
        elapsed = monotonicMs() - start;
    });
    ASSERT_TRUE(runLoop());
    EXPECT_EQ(single, nullptr);
    EXPECT_EQ(pair, nullptr);
    EXPECT_GE(elapsed, 130);
    EXPECT_LT(elapsed, generous);
    EXPECT_TRUE(never.sleepers.empty());
}

}  // namespace
