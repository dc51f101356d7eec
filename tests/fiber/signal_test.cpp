#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "fiber/signal.h"
#include "tests/support/fibers.h"

using fiber::Signal;
using fiber::Sleepable;
using fiber::Sync;
using testsupport::Trace;

namespace {

// Records each wake with the Sync it came from; may run an extra action.
struct Sleeper : Sleepable {
    Sleeper(const char* n, Trace& t) : name(n), trace(t) {}
    void wakeupOn(Sync* s) override {
        trace.push_back(std::string(name) + (s == expected ? "" : " (wrong sync)"));
        if (onWake) onWake();
    }
    const char* name;
    Trace& trace;
    Sync* expected = nullptr;
    std::function<void()> onWake;
};

class SignalTest : public ::testing::Test {
protected:
    Trace trace;
    Sleeper p{"P", trace}, q{"Q", trace}, r{"R", trace};
    std::unique_ptr<Signal> signal = std::make_unique<Signal>();  // outlived by its sleepers
    void SetUp() override {
        for (Sleeper* s : {&p, &q, &r}) s->expected = signal.get();
    }
};

TEST_F(SignalTest, FiringWakesInRegistrationOrderAndEmptiesTheList) {
    signal->addSleeper(&p);
    signal->addSleeper(&q);
    signal->addSleeper(&r);
    signal->wakeupAll();
    EXPECT_EQ(trace, (Trace{"P", "Q", "R"}));
    EXPECT_TRUE(signal->sleepers.empty());
    signal->wakeupAll();
    EXPECT_EQ(trace.size(), 3u) << "a signal keeps no record of having fired";
}

TEST_F(SignalTest, WithdrawnSleeperIsNotWokenAndUnknownOnesAreIgnored) {
    signal->addSleeper(&p);
    signal->addSleeper(&q);
    signal->addSleeper(&r);
    signal->removeSleeper(&q);
    Sleeper stranger{"S", trace};
    signal->removeSleeper(&stranger);
    EXPECT_EQ(signal->sleepers.size(), 2u);
    signal->wakeupAll();
    EXPECT_EQ(trace, (Trace{"P", "R"}));
}

TEST_F(SignalTest, DuplicateRegistrationsAreKeptAndWithdrawnOldestFirst) {
    signal->addSleeper(&p);
    signal->addSleeper(&q);
    signal->addSleeper(&p);
    signal->removeSleeper(&p);
    EXPECT_EQ(signal->sleepers, (Signal::SleeperList{&q, &p}));
    signal->addSleeper(&p);
    signal->wakeupAll();
    EXPECT_EQ(trace, (Trace{"Q", "P", "P"}));
}

TEST_F(SignalTest, DestructionWakesEachRemainingSleeperOnce) {
    signal->addSleeper(&p);
    signal->addSleeper(&q);
    signal.reset();
    EXPECT_EQ(trace, (Trace{"P", "Q"}));
    Signal empty;  // destroying an empty signal wakes nobody
}

TEST_F(SignalTest, SleeperStillListedWhileWokenAndLateRegistrationsJoinTheLoop) {
    signal->addSleeper(&p);
    signal->addSleeper(&q);
    p.onWake = [&] {
        EXPECT_EQ(signal->sleepers.front(), &p);
        signal->addSleeper(&r);  // registered during the firing: woken by it
    };
    signal->wakeupAll();
    EXPECT_EQ(trace, (Trace{"P", "Q", "R"}));
    p.onWake = nullptr;
    signal->addSleeper(&p);  // after the firing: waits for the next one
    EXPECT_EQ(trace.size(), 3u);
    EXPECT_EQ(signal->sleepers.size(), 1u);
}

}  // namespace
