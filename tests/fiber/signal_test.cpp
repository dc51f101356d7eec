/*
 * Checks the list of sleepers behind a signal without running any fibers: probes take the place of
 * sleepers and write their names into a trace when woken. The rules tested are that wake-ups
 * follow registration order, that a firing empties the list and is not remembered, and that
 * destroying the signal counts as a last firing.
 */
#include <gtest/gtest.h>

#include <memory>

#include "fiber/signal.h"
#include "tests/support/fibers.h"

using fiber::Signal;
using fiber::Sleepable;
using fiber::Sync;
using testsupport::Probe;
using testsupport::Trace;

namespace {

class SignalTest : public ::testing::Test {
protected:
    Trace trace;
    Probe p, q, r;
    std::unique_ptr<Signal> signal = std::make_unique<Signal>();  // outlived by its sleepers
    // Taken while the signal exists, because a test may destroy it. TearDown compares the address
    // and does not follow it.
    Sync* const fired = signal.get();
    void SetUp() override {
        traced(p, "P");
        traced(q, "Q");
        traced(r, "R");
    }
    void TearDown() override {
        for (Probe* x : {&p, &q, &r})
            for (Sync* s : x->wokenBy) EXPECT_EQ(s, fired) << "woken with another object";
    }
    // Each wake-up of x goes into the trace under its name.
    void traced(Probe& x, const char* name) {
        x.onWake = [this, name](Sync*) { trace.push_back(name); };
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
    Probe stranger;
    signal->removeSleeper(&stranger);
    EXPECT_EQ(signal->sleepers.size(), 2u);
    signal->wakeupAll();
    EXPECT_EQ(trace, (Trace{"P", "R"}));
}

TEST_F(SignalTest, WithdrawalAtEitherEndKeepsLaterRegistrationsInOrder) {
    signal->addSleeper(&p);
    signal->addSleeper(&q);
    signal->removeSleeper(&q);  // the newest
    signal->addSleeper(&r);
    signal->removeSleeper(&p);  // the oldest
    signal->addSleeper(&q);
    // The list went from P, Q to P, then P, R, then R, and last R, Q.
    EXPECT_EQ(signal->sleepers, (Signal::SleeperList{&r, &q}));
    signal->removeSleeper(&r);
    signal->removeSleeper(&q);  // the only one
    signal->addSleeper(&p);
    signal->wakeupAll();
    EXPECT_EQ(trace, (Trace{"P"}));
}

TEST_F(SignalTest, DuplicateRegistrationsAreKeptAndWithdrawnOldestFirst) {
    signal->addSleeper(&p);
    signal->addSleeper(&q);
    signal->addSleeper(&p);
    // Of P, Q, P the first entry goes, which leaves Q, P.
    signal->removeSleeper(&p);
    EXPECT_EQ(signal->sleepers, (Signal::SleeperList{&q, &p}));
    signal->addSleeper(&p);
    // The list is Q, P, P, and p is woken once for each of its two entries.
    signal->wakeupAll();
    EXPECT_EQ(trace, (Trace{"Q", "P", "P"}));
}

TEST_F(SignalTest, DestructionWakesEachRemainingSleeperOnce) {
    signal->addSleeper(&p);
    signal->addSleeper(&q);
    // The probes are still alive here, as they must be, since the destructor calls into them.
    signal.reset();
    EXPECT_EQ(trace, (Trace{"P", "Q"}));
    Signal empty;  // destroying an empty signal wakes nobody
}

TEST_F(SignalTest, SleeperStillListedWhileWokenAndLateRegistrationsJoinTheLoop) {
    signal->addSleeper(&p);
    signal->addSleeper(&q);
    // Replaces the handler set by SetUp, so it has to write the trace entry itself.
    p.onWake = [&](Sync*) {
        trace.push_back("P");
        EXPECT_EQ(signal->sleepers.front(), &p);
        signal->addSleeper(&r);  // registered during the firing: woken by it
    };
    signal->wakeupAll();
    EXPECT_EQ(trace, (Trace{"P", "Q", "R"}));
    // p is still registered when the test ends, so the signal's destruction wakes it once more.
    // The handler above would then register r on a signal that is being destroyed, so the plain
    // one is put back.
    traced(p, "P");
    signal->addSleeper(&p);  // after the firing: waits for the next one
    EXPECT_EQ(trace.size(), 3u);
    EXPECT_EQ(signal->sleepers.size(), 1u);
}

}  // namespace
