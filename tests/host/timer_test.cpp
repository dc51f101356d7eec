// Timers of the real runner, on the real clock: only lower bounds and
// generous upper bounds of elapsed time are checked.
#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <vector>

#include "host/kel.h"
#include "tests/support/clock.h"

namespace {

using testsupport::monotonicMs;

struct Fixture : testing::Test {
    kel::ThinRunner runner;
    std::vector<std::string> events;

    struct Tag {
        Fixture* f;
        std::string name;
        std::vector<kel::TimerPtr>* toRemove = nullptr;
        kel::TimerPtr* self = nullptr;
    };
    static void note(void* ctx) {
        Tag* t = static_cast<Tag*>(ctx);
        t->f->events.push_back(t->name);
    }
    // Runs passes until the events hold n entries or 5 s pass.
    void runUntil(std::size_t n) {
        long long end = monotonicMs() + 5000;
        while (events.size() < n && monotonicMs() < end) runner.runOnce();
    }
};

TEST_F(Fixture, ZeroTickTimerFiresOnALaterPassNeverInsideAddTimer) {
    Tag a{this, "a"};
    kel::TimerPtr t = runner.addTimer(&a, note, 0);
    EXPECT_NE(t, nullptr);
    EXPECT_TRUE(events.empty());
    runner.runOnce();
    EXPECT_EQ(events, std::vector<std::string>{"a"});
}

TEST_F(Fixture, ZeroTickTimerAddedInATimerCallbackWaitsForTheNextPass) {
    struct Chain {
        kel::ThinRunner* runner;
        int fired = 0;
        static void cb(void* ctx) {
            Chain* c = static_cast<Chain*>(ctx);
            if (++c->fired < 3) c->runner->addTimer(c, cb, 0);
        }
    } chain{&runner};
    runner.addTimer(&chain, Chain::cb, 0);
    runner.runOnce();
    EXPECT_EQ(chain.fired, 1);
    runner.runOnce();
    EXPECT_EQ(chain.fired, 2);
    runner.runOnce();
    EXPECT_EQ(chain.fired, 3);
}

TEST_F(Fixture, FiresNoSoonerThanItsTicks) {
    Tag a{this, "a"};
    long long start = monotonicMs();
    runner.addTimer(&a, note, 5);
    runUntil(1);
    long long elapsed = monotonicMs() - start;
    EXPECT_EQ(events.size(), 1u);
    EXPECT_GE(elapsed, 50);
    EXPECT_LT(elapsed, 3000);
}

// "late" is added first and due 490 ms after the others, a margin no stall
// between two addTimer calls on a loaded, emulated machine comes near.
TEST_F(Fixture, EarliestFirstAndEqualDueTimesInAddOrder) {
    Tag late{this, "late"}, first{this, "first"}, second{this, "second"}, third{this, "third"};
    runner.addTimer(&late, note, 50);
    runner.addTimer(&first, note, 1);
    runner.addTimer(&second, note, 1);
    runner.addTimer(&third, note, 1);
    runUntil(4);
    EXPECT_EQ(events, (std::vector<std::string>{"first", "second", "third", "late"}));
}

TEST_F(Fixture, RemovedTimerNeverFires) {
    Tag a{this, "a"}, b{this, "b"};
    kel::TimerPtr t = runner.addTimer(&a, note, 1);
    runner.addTimer(&b, note, 2);
    runner.removeTimer(t);
    runUntil(1);
    EXPECT_EQ(events, std::vector<std::string>{"b"});
}

// Two timers due in the same pass: the first removes the second, which was
// already collected; it must not fire. The first also removes itself, which
// does nothing.
TEST_F(Fixture, CallbackRemovesATimerCollectedInTheSamePassAndItself) {
    kel::TimerPtr second = nullptr, first = nullptr;
    struct Remover {
        Fixture* f;
        kel::TimerPtr* self;
        kel::TimerPtr* other;
        static void cb(void* ctx) {
            Remover* r = static_cast<Remover*>(ctx);
            r->f->events.push_back("first");
            r->f->runner.removeTimer(*r->other);
            r->f->runner.removeTimer(*r->self);
        }
    } remover{this, &first, &second};
    Tag b{this, "second"}, c{this, "third"};
    first = runner.addTimer(&remover, Remover::cb, 0);
    second = runner.addTimer(&b, note, 0);
    runner.addTimer(&c, note, 0);
    runner.runOnce();
    EXPECT_EQ(events, (std::vector<std::string>{"first", "third"}));
    // The recycled handles keep working for new timers.
    Tag d{this, "fourth"};
    runner.addTimer(&d, note, 0);
    runner.runOnce();
    EXPECT_EQ(events.back(), "fourth");
}

// A timer added before another with no more ticks is due no later, so it
// fires first, however long the adding took.
TEST_F(Fixture, ManyTimersAllFireOnceInDueOrder) {
    struct Counter {
        std::vector<int>* order;
        int index;
        static void cb(void* ctx) {
            Counter* c = static_cast<Counter*>(ctx);
            c->order->push_back(c->index);
        }
    };
    std::vector<int> order;
    std::vector<Counter> counters;
    std::vector<unsigned> ticks;
    std::vector<kel::TimerPtr> handles;
    counters.reserve(1000);
    for (int i = 0; i < 1000; ++i) {
        counters.push_back(Counter{&order, i});
        ticks.push_back((unsigned(i) * 7919u) % 5u);
        handles.push_back(runner.addTimer(&counters.back(), Counter::cb, ticks.back()));
    }
    for (int i = 0; i < 1000; i += 2) runner.removeTimer(handles[std::size_t(i)]);
    long long end = monotonicMs() + 5000;
    while (order.size() < 500 && monotonicMs() < end) runner.runOnce();
    ASSERT_EQ(order.size(), 500u);
    std::vector<int> position(1000, -1);
    for (std::size_t k = 0; k < order.size(); ++k) {
        ASSERT_EQ(order[k] % 2, 1) << "a removed timer fired";
        ASSERT_EQ(position[std::size_t(order[k])], -1) << "fired twice";
        position[std::size_t(order[k])] = int(k);
    }
    for (int i = 1; i < 1000; i += 2)
        for (int j = i + 2; j < 1000; j += 2)
            if (ticks[std::size_t(i)] <= ticks[std::size_t(j)]) {
                ASSERT_LT(position[std::size_t(i)], position[std::size_t(j)])
                    << i << " before " << j;
            }
}

}  // namespace
