// Limits of 1 to 9 ms arm timers of 0 ticks. On the real host such a timer
// must still come later, from the loop, and the loop and other fibers must
// go on meanwhile.
#include <gtest/gtest.h>

#include "tests/support/looper_fixture.h"

using fiber::Fiber;
using fiber::Signal;
using fiber::Sync;
using testsupport::LooperTest;
using testsupport::monotonicMs;
using testsupport::startFiber;

namespace {

constexpr long long generous = 5000;

TEST_F(LooperTest, ZeroTickLimitsEndTheirWaitsFromALaterPass) {
    Signal never;
    Sync* timedOut = &never;
    int sleeps = 0, otherTurns = 0;
    bool done = false;
    long long elapsed = 0;
    startFiber([&] {
        long long start = monotonicMs();
        for (; sleeps < 50; ++sleeps) fiber::msleep(1 + sleeps % 9);
        timedOut = fiber::waitFor(&never, 9u);
        elapsed = monotonicMs() - start;
        done = true;
        looper.shutdown();
    });
    startFiber([&] {
        while (!done) {
            ++otherTurns;
            Fiber::yield();
        }
    });
    ASSERT_TRUE(runLoop());
    drain();  // lets the yielding fiber see the end and finish
    EXPECT_EQ(sleeps, 50);
    EXPECT_EQ(timedOut, nullptr);
    EXPECT_TRUE(never.sleepers.empty());
    EXPECT_GE(otherTurns, 50) << "the other fiber ran while each 0-tick sleep was pending";
    EXPECT_LT(elapsed, generous);
}

}  // namespace
