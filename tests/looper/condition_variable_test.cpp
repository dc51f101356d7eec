// fiber::ConditionVariable against the recording host: who is woken, the
// predicate forms, limits, interrupts, and the checked errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "looper/looper.h"
#include "tests/support/misuse.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/recording_host.h"

using fiber::ConditionVariable;
using fiber::Fiber;
using fiber::Mutex;
using testing::ElementsAre;
using testsupport::expectMisuse;
using testsupport::startFiber;
using testsupport::Trace;
namespace rec = kel::recording;

namespace {

class ConditionVariableTest : public testsupport::RecordingRunnerTest {
protected:
    Mutex mutex;
    ConditionVariable changed;
    int value = 0;

    // Starts a fiber that waits until value reaches the given threshold, then records its name.
    // The name and threshold are captured by copy because the fiber outlives this call. Waiting
    // releases the mutex, which is what lets set() and further waiters take it.
    void waiter(const char* name, int until) {
        startFiber([this, name, until] {
            std::unique_lock<Mutex> lock(mutex);
            changed.wait(lock, [&] { return value >= until; });
            // The wait must take the mutex again before it returns, on behalf of this very fiber.
            EXPECT_EQ(mutex.holder(), Fiber::current);
            trace.push_back(name);
        });
    }
    // Changes value under the mutex, so no waiter can test its predicate halfway. The woken fibers
    // get to run in the drain() that follows each call.
    void set(int v, bool all) {
        std::lock_guard<Mutex> lock(mutex);
        value = v;
        all ? changed.notifyAll() : changed.notifyOne();
    }
};

TEST_F(ConditionVariableTest, NotifyOneWakesTheLongestWaiterAndNotifyAllEveryOne) {
    waiter("a", 1);
    waiter("b", 1);
    waiter("c", 2);
    set(1, false);
    // With value at 1 both a and b could go on, but a single notification lets only a, the first
    // to wait, run.
    drain();
    EXPECT_EQ(trace, (Trace{"a"}));
    set(1, true);
    drain();
    EXPECT_EQ(trace, (Trace{"a", "b"})) << "c's predicate is still false: it waits on";
    set(2, true);
    drain();
    EXPECT_EQ(trace, (Trace{"a", "b", "c"}));
}

TEST_F(ConditionVariableTest, WaitForEndsAtTheRoundedUpLimitOrOnAnInterrupt) {
    int results[2] = {-1, -1};
    Fiber* fibers[2];
    // Both fibers can be inside waitFor together because each releases the mutex while it waits.
    // Here i is captured by copy, as it changes while the fibers live on.
    for (int i = 0; i < 2; ++i)
        fibers[i] = startFiber([this, &results, i] {
            std::unique_lock<Mutex> lock(mutex);
            results[i] = changed.waitFor(lock, 30, [&] { return value > 0; });
            EXPECT_TRUE(lock.owns_lock());
        });
    // A limit of 30 is exactly 3 timer units of 10, so nothing is added by rounding.
    EXPECT_THAT(rec::log(), ElementsAre("addTimer(3) -> #1", "addTimer(3) -> #2"));
    rec::fireTimer(rec::timers().at(0).handle);
    fibers[1]->interrupt(1);
    drain();
    // 0 is the predicate's value, still false, when the wait gave up; the initial -1 would mean
    // that waitFor never returned.
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(rec::timers().size(), 0u) << "the interrupted wait cancelled its timer";
}

TEST_F(ConditionVariableTest, NotificationPassesOverAWaiterTakenAwayByAnInterrupt) {
    fiber::Signal never;
    bool nextWaitEnded = false;
    Fiber* first = startFiber([&] {
        std::unique_lock<Mutex> lock(mutex);
        changed.wait(lock, [&] { return value > 1; });
        trace.push_back("first");
        lock.unlock();
        nextWaitEnded = fiber::waitFor(&never, &never) == nullptr;
    });
    waiter("second", 1);
    // No drain follows before set(), so first has not run again when the notification is given.
    // Were it spent on first, whose predicate needs more than 1, second would sleep on although
    // value is 1.
    first->interrupt(1);  // ends no predicate wait, but its turn is gone
    set(1, false);
    drain();
    EXPECT_EQ(trace, (Trace{"second"})) << "the notification went to the fiber still waiting";
    set(2, false);
    drain();
    EXPECT_EQ(trace, (Trace{"second", "first"}));
    EXPECT_TRUE(nextWaitEnded) << "the interrupt was kept for the next wait";
}

TEST_F(ConditionVariableTest, WaitingWithoutTheLockIsACheckedError) {
    expectMisuse(
        [] {
            Mutex m;
            ConditionVariable cv;
            // With defer_lock the lock names the mutex but does not own it, which is the state
            // that wait must refuse.
            std::unique_lock<Mutex> lock(m, std::defer_lock);
            cv.wait(lock);
        },
        "fiber::ConditionVariable waited on without its lock held");
}

}  // namespace
