// Every way a timed wait can end, against the recording host: the result,
// the timer calls and the registrations each member saw.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "looper/timer_event.h"
#include "tests/support/fibers.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/recording_host.h"

using fiber::Fiber;
using fiber::Sync;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testsupport::RecordingSignal;
using testsupport::startFiber;
using testsupport::Trace;
namespace rec = kel::recording;

namespace {

// waitFor(a, ms), waitFor(a, b, ms), msleep(ms), and the timed forms given a
// literal 0, which must not name the composite with a null member.
enum class Form { Single, Pair, Sleep, SingleLiteralZero, PairLiteralZero };
enum class Ending {
    Nothing,  // nothing happens after the call
    AFires,
    BFires,
    Timer,
    AThenTimer,  // both before the fiber runs again
    TimerThenA,
    Interrupt,
    PendingInterrupt,  // accepted, sent before the call
};
// The expected return value. An interrupted single wait still gives A, so null from it means the
// limit ran out, while a pair gives null for an interrupt and for the limit alike. Returned is for
// msleep, which has no value to compare.
enum class Result { A, B, Null, Returned };

struct Row {
    const char* name;
    Form form;
    unsigned int ms;
    Ending ending;
    Result result;
    std::vector<std::string> host;
    Trace registrations;
};

const std::vector<std::string> noCall{};
// A limit of 100 ms is logged as 10, so one tick is 10 ms. A timer that fired must not be removed
// afterwards, hence no second entry.
const std::vector<std::string> timerFired{"addTimer(10) -> #1"};
const std::vector<std::string> timerCancelled{"addTimer(10) -> #1", "removeTimer(#1)"};
// A signal that fires takes its waiter off without a logged remove; a remove appears only when the
// wait itself leaves a signal that did not end it.
const Trace joinedA{"add a"};
const Trace leftA{"add a", "remove a"};
const Trace leftBoth{"add a", "add b", "remove a", "remove b"};

// The event that comes first decides. With AThenTimer the result is a, yet the log has no
// removeTimer, since the timer has already fired when the fiber runs again. With TimerThenA the
// result stays null although a is woken before the fiber resumes. A pending interrupt still shows
// the full add and remove, and with a limit the timer's start and cancellation.
const Row rows[] = {
    {"single, no limit, fires", Form::Single, 0, Ending::AFires, Result::A, noCall, joinedA},
    {"single, no limit, interrupt", Form::Single, 0, Ending::Interrupt, Result::A, noCall, leftA},
    {"single, no limit, pending interrupt", Form::Single, 0, Ending::PendingInterrupt, Result::A,
     noCall, leftA},
    {"single, fires first", Form::Single, 100, Ending::AFires, Result::A, timerCancelled, joinedA},
    {"single, timer first", Form::Single, 100, Ending::Timer, Result::Null, timerFired, leftA},
    {"single, fires then timer", Form::Single, 100, Ending::AThenTimer, Result::A, timerFired,
     joinedA},
    {"single, timer then fires", Form::Single, 100, Ending::TimerThenA, Result::Null, timerFired,
     leftA},
    {"single, interrupt", Form::Single, 100, Ending::Interrupt, Result::A, timerCancelled, leftA},
    {"single, pending interrupt", Form::Single, 100, Ending::PendingInterrupt, Result::A,
     timerCancelled, leftA},

    {"pair, no limit, a fires",
     Form::Pair,
     0,
     Ending::AFires,
     Result::A,
     noCall,
     {"add a", "add b", "remove b"}},
    {"pair, no limit, b fires",
     Form::Pair,
     0,
     Ending::BFires,
     Result::B,
     noCall,
     {"add a", "add b", "remove a"}},
    {"pair, no limit, interrupt", Form::Pair, 0, Ending::Interrupt, Result::Null, noCall, leftBoth},
    {"pair, no limit, pending interrupt", Form::Pair, 0, Ending::PendingInterrupt, Result::Null,
     noCall, leftBoth},
    {"pair, a fires first",
     Form::Pair,
     100,
     Ending::AFires,
     Result::A,
     timerCancelled,
     {"add a", "add b", "remove b"}},
    {"pair, b fires first",
     Form::Pair,
     100,
     Ending::BFires,
     Result::B,
     timerCancelled,
     {"add a", "add b", "remove a"}},
    {"pair, timer first", Form::Pair, 100, Ending::Timer, Result::Null, timerFired, leftBoth},
    {"pair, a fires then timer",
     Form::Pair,
     100,
     Ending::AThenTimer,
     Result::A,
     timerFired,
     {"add a", "add b", "remove b"}},
    {"pair, interrupt", Form::Pair, 100, Ending::Interrupt, Result::Null, timerCancelled, leftBoth},
    {"pair, pending interrupt", Form::Pair, 100, Ending::PendingInterrupt, Result::Null,
     timerCancelled, leftBoth},

    {"single, literal 0, fires", Form::SingleLiteralZero, 0, Ending::AFires, Result::A, noCall,
     joinedA},
    {"single, literal 0, interrupt", Form::SingleLiteralZero, 0, Ending::Interrupt, Result::A,
     noCall, leftA},
    {"pair, literal 0, b fires",
     Form::PairLiteralZero,
     0,
     Ending::BFires,
     Result::B,
     noCall,
     {"add a", "add b", "remove a"}},
    {"pair, literal 0, interrupt", Form::PairLiteralZero, 0, Ending::Interrupt, Result::Null,
     noCall, leftBoth},

    {"sleep of 0", Form::Sleep, 0, Ending::Nothing, Result::Returned, noCall, {}},
    {"sleep, timer", Form::Sleep, 100, Ending::Timer, Result::Returned, timerFired, {}},
    {"sleep, interrupt", Form::Sleep, 100, Ending::Interrupt, Result::Returned, timerCancelled, {}},
    {"sleep, pending interrupt",
     Form::Sleep,
     100,
     Ending::PendingInterrupt,
     Result::Returned,
     timerCancelled,
     {}},
};

class TimedWaitResults : public testsupport::RecordingRunnerTest {
protected:
    RecordingSignal a{"a", trace}, b{"b", trace};

    // Demanding exactly one pending timer shows that the wait armed one and has not yet dropped
    // it. A failed ASSERT leaves only this helper, and check carries on.
    static void fireTheTimer() {
        std::vector<rec::PendingTimer> pending = rec::timers();
        ASSERT_EQ(pending.size(), 1u);
        rec::fireTimer(pending[0].handle);
    }

    // Runs one row: start the fiber, apply the ending, drain, then compare result, host log and
    // trace. Members a and b serve all the rows, so each must be left with no sleepers.
    void check(const Row& row) {
        SCOPED_TRACE(row.name);
        // Each row with a timer expects it to be #1, so the handle numbering has to start afresh
        // here along with the log.
        rec::reset();
        trace.clear();
        // The address of unset equals neither a, b nor null, so a wait that never assigned its
        // result cannot pass by chance.
        fiber::Signal unset;
        Sync* result = &unset;
        bool returned = false;
        Fiber* waiter = startFiber([&] {
            if (row.ending == Ending::PendingInterrupt) Fiber::current->interrupt(1);
            switch (row.form) {
            case Form::Single: result = fiber::waitFor(&a, row.ms); break;
            case Form::Pair: result = fiber::waitFor(&a, &b, row.ms); break;
            case Form::Sleep: fiber::msleep(row.ms); break;
            case Form::SingleLiteralZero: result = fiber::waitFor(&a, 0); break;
            case Form::PairLiteralZero: result = fiber::waitFor(&a, &b, 0); break;
            }
            returned = true;
        });
        // These two endings need no outside event, so the fiber must have finished before
        // startFiber returns. The other rows must still be waiting here, or their ending would
        // come too late to test anything.
        bool atOnce = row.ending == Ending::Nothing || row.ending == Ending::PendingInterrupt;
        EXPECT_EQ(returned, atOnce) << "a wait ended at the start never leaves the ring";
        switch (row.ending) {
        case Ending::AFires: a.wakeupAll(); break;
        case Ending::BFires: b.wakeupAll(); break;
        case Ending::Timer: fireTheTimer(); break;
        case Ending::AThenTimer:
            a.wakeupAll();
            fireTheTimer();
            break;
        case Ending::TimerThenA:
            fireTheTimer();
            a.wakeupAll();
            break;
        case Ending::Interrupt: waiter->interrupt(1); break;
        case Ending::Nothing:
        case Ending::PendingInterrupt: break;
        }
        drain();
        ASSERT_TRUE(returned);
        switch (row.result) {
        case Result::A: EXPECT_EQ(result, &a); break;
        case Result::B: EXPECT_EQ(result, &b); break;
        case Result::Null: EXPECT_EQ(result, nullptr); break;
        case Result::Returned: break;
        }
        EXPECT_THAT(rec::log(), ElementsAreArray(row.host));
        EXPECT_EQ(trace, row.registrations);
        EXPECT_TRUE(a.sleepers.empty());
        EXPECT_TRUE(b.sleepers.empty());
        EXPECT_THAT(rec::timers(), IsEmpty()) << "no timer outlives its wait";
        // The log shows that a removal was made but not whether the timer was still running; the
        // pending flag recorded with the call tells that.
        for (const rec::Call& c : rec::calls()) {
            if (c.op == "removeTimer") {
                EXPECT_TRUE(c.pending) << "a fired timer was cancelled";
            }
        }
    }
};

// An ASSERT that fails in check returns from that call only, so the remaining rows still run.
TEST_F(TimedWaitResults, EveryEndingGivesItsResultAndHostCalls) {
    for (const Row& row : rows) check(row);
}

// A member's destructor wakes the composite: that counts as the member firing.
TEST_F(TimedWaitResults, MemberDestroyedDuringTheWaitEndsItAsIfItFired) {
    for (bool pair : {false, true}) {
        SCOPED_TRACE(pair ? "pair" : "single");
        rec::reset();
        trace.clear();
        auto doomed = std::make_unique<RecordingSignal>("d", trace);
        // Kept for comparison only: the wait is expected to return this address although the
        // object is gone, so it must not be dereferenced.
        Sync* address = doomed.get();
        Sync* result = nullptr;
        startFiber([&] {
            result =
                pair ? fiber::waitFor(&a, doomed.get(), 100u) : fiber::waitFor(doomed.get(), 100u);
        });
        doomed.reset();
        drain();
        EXPECT_EQ(result, address);
        // No remove is expected for d, which went by its own destruction; the pair must still
        // leave a, the member that survives.
        EXPECT_EQ(trace, pair ? (Trace{"add a", "add d", "remove a"}) : (Trace{"add d"}));
        EXPECT_TRUE(a.sleepers.empty());
        EXPECT_THAT(rec::log(), ElementsAreArray(timerCancelled));
    }
}

// Fibers and callbacks go on while one fiber waits with a limit; each wait
// has its own timer.
TEST_F(TimedWaitResults, ConcurrentTimedWaitsKeepTheirOwnTimers) {
    // Both start at b, which neither wait can return, so an unassigned result differs from the
    // expected null and a.
    Sync* first = &b;
    Sync* second = &b;
    startFiber([&] { first = fiber::waitFor(&a, 300u); });
    startFiber([&] { second = fiber::waitFor(&a, 100u); });
    EXPECT_THAT(rec::log(), ElementsAre("addTimer(30) -> #1", "addTimer(10) -> #2"));
    // After 100 ms only the second limit is due, 10 ticks against 30, so a single timer fires and
    // the first wait goes on.
    ASSERT_EQ(rec::advance(100), 1);
    drain();
    EXPECT_EQ(second, nullptr);
    a.wakeupAll();
    drain();
    EXPECT_EQ(first, &a);
    EXPECT_THAT(rec::log(),
                ElementsAre("addTimer(30) -> #1", "addTimer(10) -> #2", "removeTimer(#1)"));
    // Two adds, one per waiter, but one remove: the timed-out wait leaves a itself, while the
    // other is taken off by the wakeup.
    EXPECT_EQ(trace, (Trace{"add a", "add a", "remove a"}));
}

}  // namespace
