#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/child.h"
#include "tests/support/looper_fixture.h"

using fiber::Fiber;
using fiber::MultifiberLooper;
using testsupport::LooperTest;
using testsupport::scheduleFiber;
using testsupport::startFiber;
using testsupport::Trace;

namespace {

constexpr unsigned int largest = 0xFFFFFFFFu;

TEST_F(LooperTest, SleepTimeIsTheRunnersWhileAloneAndZeroWithARunnableFiber) {
    // The qualified call goes past the override to the runner's own answer, which must come
    // through unchanged while no fiber is runnable.
    for (unsigned int t : {0u, 7u, 1000u, largest})
        EXPECT_EQ(looper.sleepTime(t), looper.kel::ThinRunner::sleepTime(t)) << t;
    // Scheduled but not run, so the fiber stays runnable through all the checks until the drain.
    scheduleFiber([] {});
    for (unsigned int t : {0u, 7u, 1000u, largest}) {
        EXPECT_EQ(looper.sleepTime(t), 0u) << t;
        EXPECT_EQ(static_cast<kel::ThinRunner&>(looper).sleepTime(t), 0u)
            << "through the runner base";
    }
    drain();
}

// A handler that records each request it is handed.
class TracingHandler : public kel::Handler {
public:
    explicit TracingHandler(Trace& trace) : trace_(trace) {}
    void handle(const kel::message& m) override {
        trace_.push_back("h" + std::to_string(m.command()));
    }

private:
    Trace& trace_;
};

TEST_F(LooperTest, EveryDispatchedMessageIsFollowedByOneYieldAfterItsHandler) {
    TracingHandler handler(trace);
    ASSERT_TRUE(looper.addHandler(7, &handler));
    for (unsigned int command = 1; command <= 3; ++command) {
        kel::message m;
        m.setTo(7).setCommand(command);
        looper.sendMessage(m);
    }
    startFiber([&] {
        // startFiber uses up the first of the eight turns. The other seven are enough for one
        // after each of the three messages before the fiber shuts the loop down.
        for (int turn = 0; turn < 8; ++turn) {
            trace.push_back("F");
            Fiber::yield();
        }
        looper.shutdown();
    });
    trace.clear();  // the fiber's first turn came from start, not from the loop
    ASSERT_TRUE(runLoop());
    // Each handler's message is followed by exactly one turn of the fiber.
    std::string joined;
    for (const auto& entry : trace) joined += entry + " ";
    EXPECT_NE(joined.find("h1 F h2 F h3 F "), std::string::npos) << joined;
    // The handler is local to this test while the looper belongs to the fixture, so it is taken
    // out before it is destroyed.
    looper.removeHandler(7);
}

// Notes every answer to sleepTime given while a woken fiber has not run yet.
struct WatchingLooper : testsupport::PlainLooper {
    // An answer other than 0 between the wake and the fiber's turn would let the runner sleep with
    // work waiting, so it is noted.
    unsigned int sleepTime(unsigned int t) override {
        unsigned int answer = MultifiberLooper::sleepTime(t);
        if (woken && !ran && answer != 0) waitedBeforeItRan = true;
        return answer;
    }
    fiber::Signal wake;
    bool woken = false, ran = false, waitedBeforeItRan = false;
};

using WatchingLooperTest = testsupport::LooperFixture<WatchingLooper>;

TEST_F(WatchingLooperTest, FiberWokenByATimerRunsBeforeTheRunnerWaitsAgain) {
    startFiber([&] {
        fiber::waitFor(&looper.wake);
        looper.ran = true;
        looper.shutdown();
    });
    looper.addTimer(
        &looper,
        [](void* l) {
            auto* watching = static_cast<WatchingLooper*>(l);
            // Set before the wake, so that no answer given after it goes unwatched.
            watching->woken = true;
            watching->wake.wakeupAll();
        },
        3);
    ASSERT_TRUE(runLoop());
    EXPECT_TRUE(looper.ran);
    EXPECT_FALSE(looper.waitedBeforeItRan);
}

// Overrides the yield before sleep; the hook must still run the base body.
struct OverridingLooper : testsupport::PlainLooper {
    void yieldBeforeSleep() override { ++overrideCalls; }
    int overrideCalls = 0;
};

using OverridingLooperTest = testsupport::LooperFixture<OverridingLooper>;

TEST_F(OverridingLooperTest, BeforeSleepHookRunsTheBaseYieldNotTheOverride) {
    int turns = 0;
    // Turn 1 happens inside startFiber, and four yields from the hook bring the count to 5.
    startFiber([&] {
        while (++turns < 5) Fiber::yield();  // only the hook's yields reach it: no messages
        looper.shutdown();
    });
    ASSERT_TRUE(runLoop());
    EXPECT_EQ(turns, 5);
    EXPECT_EQ(looper.overrideCalls, 0);
    static_cast<MultifiberLooper&>(looper).yieldBeforeSleep();
    EXPECT_EQ(looper.overrideCalls, 1) << "a virtual call reaches the override";
}

TEST_F(LooperTest, InheritedDefaultsAnswerAsTheHostDeclares) {
    kel::message probe;
    probe.setTo(3).setCommand(9);
    EXPECT_TRUE(looper.getObject(42).empty());
    EXPECT_TRUE(looper.checkPolicy(probe));
    looper.policy().deny(9);
    EXPECT_FALSE(looper.checkPolicy(probe)) << "the handler's own policies answer";
}

// A daemon that drains after shutdown: canLeave() turns true when its last
// fiber has finished the drain, in the before-sleep yield. Nothing is left
// to end the next wait, so the pass must not block; run() returns within
// that pass (asked twice: before the wait and after the pass).
TEST(DrainingLooper, RunEndsWithinOnePassOnceTheLastFiberHasDrained) {
    struct Draining : MultifiberLooper {
        bool drained = false;
        int asksAfterDrained = 0;
        bool canLeave() override {
            if (drained) ++asksAfterDrained;
            return drained;
        }
    };
    for (bool waitsAfterwards : {false, true}) {
        SCOPED_TRACE(waitsAfterwards ? "the fiber then waits for ever" : "the fiber then ends");
        auto result = testsupport::runInChild(
            [waitsAfterwards] {
                Fiber mainFiber;
                Draining looper;
                startFiber([&] {
                    looper.shutdown();
                    fiber::msleep(100);
                    looper.drained = true;
                    static fiber::Signal never;
                    if (waitsAfterwards) fiber::waitFor(&never);
                });
                looper.run();
                std::printf("asked %d\n", looper.asksAfterDrained);
                std::exit(0);
            },
            10);
        EXPECT_FALSE(result.timedOut) << "run() blocked with canLeave() true";
        int asks = 0;
        EXPECT_EQ(std::sscanf(result.out.c_str(), "asked %d", &asks), 1) << result.out;
        EXPECT_LE(asks, 2);
    }
}

}  // namespace
