// The pass as a whole: its order, the sleep time, shutdown, and which runner
// the process sees.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "host/kel.h"
#include "tests/support/clock.h"
#include "tests/support/socket_pair.h"

namespace {

using testsupport::monotonicMs;

// A looper that writes down each phase of a pass as it happens.
struct Tracing : kel::Looper {
    std::vector<std::string> trace;
    std::vector<unsigned int> asked;
    unsigned int answer = kel::ThinRunner::forever;
    Tracing() : kel::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) {}
    unsigned int sleepTime(unsigned int t) override {
        trace.push_back("sleepTime");
        asked.push_back(t);
        return answer < t ? answer : t;
    }
    void dispatchMessage(kel::message& m) override {
        trace.push_back("message");
        kel::Looper::dispatchMessage(m);
    }
    void cmdGet(const kel::message&) override {}
};

struct Phase {
    Tracing* looper;
    const char* name;
    static void hook(void* ctx) {
        Phase* p = static_cast<Phase*>(ctx);
        p->looper->trace.push_back(p->name);
    }
    static void socket(void* ctx, int, unsigned int) { hook(ctx); }
};

TEST(Runner, PassRunsHooksSleepTimeSocketsTimersMessagesInThatOrder) {
    Tracing looper;
    testsupport::SocketPair fd;
    Phase hook1{&looper, "hook1"}, hook2{&looper, "hook2"}, sock{&looper, "socket"},
        timer{&looper, "timer"};
    looper.addBeforeSleep(&hook1, Phase::hook);
    looper.addBeforeSleep(&hook2, Phase::hook);
    looper.addSocket(fd[0], &sock, Phase::socket, kel::Writable);
    looper.addTimer(&timer, Phase::hook, 0);
    kel::message m;
    m.setCommand(kel::CmdGet);
    looper.sendMessage(m);
    looper.runOnce();
    EXPECT_EQ(looper.trace, (std::vector<std::string>{"hook1", "hook2", "sleepTime", "socket",
                                                      "timer", "message"}));
}

TEST(Runner, SleepTimeIsAskedWithTheTimeToTheNextTimer) {
    Tracing looper;
    looper.answer = 0;  // do not actually wait
    looper.runOnce();
    EXPECT_EQ(looper.asked.back(), kel::ThinRunner::forever) << "nothing to wait for";
    Phase p{&looper, "t"};
    kel::TimerPtr t = looper.addTimer(&p, Phase::hook, 50);
    looper.runOnce();
    EXPECT_GT(looper.asked.back(), 0u);
    EXPECT_LE(looper.asked.back(), 500u);
    looper.removeTimer(t);
    looper.addTimer(&p, Phase::hook, 0);
    looper.runOnce();
    EXPECT_EQ(looper.asked.back(), 0u) << "a due timer";
    kel::message m;
    looper.sendMessage(m);
    looper.runOnce();
    EXPECT_EQ(looper.asked.back(), 0u) << "a queued message";
}

TEST(Runner, WaitLastsNoLongerThanSleepTimeAnswers) {
    Tracing looper;
    looper.answer = 30;
    long long start = monotonicMs();
    looper.runOnce();
    long long elapsed = monotonicMs() - start;
    EXPECT_GE(elapsed, 29);
    EXPECT_LT(elapsed, 3000);
}

TEST(Runner, ShutdownFromACallbackEndsRunAfterTheCurrentPass) {
    Tracing looper;
    struct Stopper {
        Tracing* looper;
        static void cb(void* ctx) {
            Stopper* s = static_cast<Stopper*>(ctx);
            s->looper->trace.push_back("timer");
            s->looper->shutdown();
            kel::message m;
            s->looper->sendMessage(m);
        }
    } stopper{&looper};
    looper.addTimer(&stopper, Stopper::cb, 0);
    looper.run();
    // One pass, finished: the message queued by the stopping callback was
    // still dispatched.
    EXPECT_EQ(looper.trace, (std::vector<std::string>{"sleepTime", "timer", "message"}));
    // run() can run again.
    looper.trace.clear();
    looper.addTimer(&stopper, Stopper::cb, 0);
    looper.run();
    EXPECT_EQ(looper.trace, (std::vector<std::string>{"sleepTime", "timer", "message"}));
}

TEST(Runner, ShutdownOfAStandaloneRunnerFromAHook) {
    kel::ThinRunner runner;
    struct Count {
        kel::ThinRunner* runner;
        int passes = 0;
        static void hook(void* ctx) {
            Count* c = static_cast<Count*>(ctx);
            if (++c->passes == 3) c->runner->shutdown();
        }
    } count{&runner};
    runner.addBeforeSleep(&count, Count::hook);
    // Keep the loop from blocking: a timer every pass.
    struct Again {
        kel::ThinRunner* runner;
        static void cb(void* ctx) {
            Again* a = static_cast<Again*>(ctx);
            a->runner->addTimer(a, cb, 0);
        }
    } again{&runner};
    runner.addTimer(&again, Again::cb, 0);
    runner.run();
    EXPECT_EQ(count.passes, 3);
}

// Nothing is registered, so the pass would wait for ever: a shutdown asked
// for before the wait (by a fiber run from a hook) must keep it from
// blocking.
TEST(Runner, ShutdownBeforeTheWaitKeepsThePassFromBlocking) {
    Tracing looper;
    struct Stop {
        static void hook(void* ctx) { static_cast<Tracing*>(ctx)->shutdown(); }
    };
    looper.addBeforeSleep(&looper, Stop::hook);
    long long start = monotonicMs();
    looper.run();
    EXPECT_LT(monotonicMs() - start, 3000);
    EXPECT_EQ(looper.asked, std::vector<unsigned int>{0u});
}

// A daemon draining its work after shutdown: canLeave() holds the loop for
// 200 ms, until a timer lets it go. Only the pass in which shutdown was
// asked skips its wait; the others block, so the drain takes a few passes
// and a sliver of processor time instead of spinning.
TEST(Runner, DrainingAfterShutdownBlocksAsUsual) {
    struct Draining : Tracing {
        bool drained = false;
        int asks = 0;
        bool canLeave() override {
            ++asks;
            return drained;
        }
    } looper;
    struct Drain {
        static void done(void* ctx) { static_cast<Draining*>(ctx)->drained = true; }
        static void stop(void* ctx) {
            Draining* d = static_cast<Draining*>(ctx);
            d->shutdown();
            d->addTimer(d, done, 20);
        }
    };
    looper.addTimer(&looper, Drain::stop, 0);
    std::clock_t cpuBefore = std::clock();
    long long start = monotonicMs();
    looper.run();
    long long elapsed = monotonicMs() - start;
    double cpuMs = double(std::clock() - cpuBefore) * 1000.0 / CLOCKS_PER_SEC;
    EXPECT_GE(elapsed, 200);
    EXPECT_LT(elapsed, 10000);
    // The timer's wait may end a tick early and be made up by a short pass.
    EXPECT_LE(looper.asks, 10);
    EXPECT_LT(cpuMs, 100.0) << "the drain used the processor for " << cpuMs << " ms";
    // Asked in the timer phase of the first pass: that pass had waited
    // already, the next ones wait for the drain's timer.
    ASSERT_GE(looper.asked.size(), 2u);
    EXPECT_GT(looper.asked[1], 0u);
}

TEST(Runner, GetRunnerAndGetLooperFollowWhatIsAlive) {
    EXPECT_EQ(kel::getRunner(), nullptr);
    EXPECT_EQ(kel::getLooper(), nullptr);
    {
        kel::ThinRunner runner;
        EXPECT_EQ(kel::getRunner(), &runner);
        EXPECT_EQ(kel::getLooper(), nullptr);
        {
            Tracing looper;
            EXPECT_EQ(kel::getLooper(), &looper);
            EXPECT_EQ(kel::getRunner(), static_cast<kel::ThinRunner*>(&looper));
        }
        EXPECT_EQ(kel::getLooper(), nullptr);
    }
    EXPECT_EQ(kel::getRunner(), nullptr);
}

TEST(Runner, CallsThroughTheRunnerBaseReachTheLoopersBodies) {
    Tracing looper;
    kel::ThinRunner* base = &looper;
    looper.answer = 0;
    EXPECT_EQ(base->sleepTime(7), 0u);
    struct Stop {
        static void hook(void* ctx) { static_cast<kel::ThinRunner*>(ctx)->shutdown(); }
    };
    looper.addBeforeSleep(base, Stop::hook);
    base->run();  // Looper::run, ended by Looper::shutdown
    EXPECT_FALSE(looper.trace.empty());
}

}  // namespace
