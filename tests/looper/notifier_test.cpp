// fiber::Notifier on the real host: wake-ups from other threads and from a
// signal handler, coalescing, interrupts, and waiting from the wrong thread.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "tests/support/looper_fixture.h"
#include "tests/support/misuse.h"

using fiber::Fiber;
using fiber::Notifier;
using testsupport::expectMisuse;
using testsupport::FiberTest;
using testsupport::LooperTest;
using testsupport::Probe;
using testsupport::startFiber;

namespace {

// The fiber and the thread take turns through rounds: the thread notifies round n only once rounds
// equals n, and the fiber stores n + 1 only after it has woken. No notification is sent before the
// last one is taken, so none coalesce and woken must reach exactly 100.
TEST_F(LooperTest, NotifierWakesAFiberFromAnotherThreadWhileTheLoopRuns) {
    Notifier ready;
    ASSERT_TRUE(ready.valid());
    std::atomic<int> rounds{0};
    int woken = 0;
    std::thread notifier;
    startThenShutdown([&] {
        notifier = std::thread([&] {
            for (int round = 0; round < 100; ++round) {
                while (rounds.load() != round) std::this_thread::yield();
                ready.notify();
            }
        });
        for (int round = 0; round < 100; ++round) {
            if (fiber::waitFor(&ready, 10000u) != &ready) break;
            ++woken;
            rounds.store(round + 1);
        }
    });
    bool ended = runLoop();
    rounds.store(100);  // lets the thread end also after a failure
    notifier.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(woken, 100);
    EXPECT_EQ(looper.watchedDescriptors(), 0u) << "the eventfd is watched only while a fiber waits";
}

TEST_F(LooperTest, NotificationsBeforeAWaitAreKeptAndCoalesce) {
    Notifier ready;
    fiber::Signal other;
    fiber::Sync* results[3] = {};
    startThenShutdown([&] {
        // The thread is joined before the first wait, so all three notifications, two from the
        // thread and one from the fiber, are already made when the fiber first waits.
        std::thread([&] {
            ready.notify();
            ready.notify();
        }).join();
        ready.notify();
        results[0] = fiber::waitFor(&ready, 10000u);
        results[1] = fiber::waitFor(&ready, 30u);  // the three came as one
        ready.notify();
        // A composite wait returns the member that ended it; other is not signalled, so the answer
        // has to be ready.
        results[2] = fiber::waitFor(&other, &ready);  // in a composite too
    });
    ASSERT_TRUE(runLoop());
    EXPECT_EQ(results[0], &ready);
    EXPECT_EQ(results[1], nullptr);
    EXPECT_EQ(results[2], &ready);
}

// A signal handler is a plain function and its lambda can capture nothing, so it reaches the
// test's notifier through this global.
Notifier* fromHandler = nullptr;

TEST_F(LooperTest, NotifierCanBeNotifiedFromASignalHandler) {
    Notifier ready;
    fromHandler = &ready;
    auto previous = std::signal(SIGUSR2, [](int) { fromHandler->notify(); });
    fiber::Sync* result = nullptr;
    startThenShutdown([&] {
        // EDOM is only a marker. raise returns after the handler has run on this thread, so a
        // changed errno afterwards would come from notify.
        errno = EDOM;
        std::raise(SIGUSR2);
        EXPECT_EQ(errno, EDOM) << "the handler keeps errno";
        result = fiber::waitFor(&ready, 10000u);
    });
    ASSERT_TRUE(runLoop());
    std::signal(SIGUSR2, previous);
    EXPECT_EQ(result, &ready);
}

TEST_F(LooperTest, InterruptedNotifierWaitLeavesNothingWatched) {
    // On the heap, so that the test can destroy it further down while a fiber still waits on it.
    auto* ready = new Notifier;
    bool returned = false;
    Fiber* waiter = startFiber([&] {
        fiber::waitFor(ready);
        returned = true;
    });
    // startFiber has already run the fiber up to its wait, so the descriptor is watched before the
    // loop has run at all.
    EXPECT_EQ(looper.watchedDescriptors(), 1u);
    waiter->interrupt(1);
    drain();
    EXPECT_TRUE(returned);
    EXPECT_EQ(looper.watchedDescriptors(), 0u);
    returned = false;
    startFiber([&] {
        fiber::waitFor(ready);
        returned = true;
    });
    delete ready;  // destroying it wakes who still waits
    drain();
    EXPECT_TRUE(returned);
    EXPECT_EQ(looper.watchedDescriptors(), 0u);
}

TEST_F(LooperTest, WaitingOnANotifierFromAnotherThreadIsACheckedError) {
    expectMisuse(
        [] {
            // addSleeper is called directly with a Probe, since a plain thread has no fiber that
            // could wait.
            Notifier ready;
            Probe probe;
            std::thread([&] { ready.addSleeper(&probe); }).join();
        },
        "fiber::Notifier wait called from a thread that does not run the fibers");
}

// Without a looper nothing could ever hand the wake-up or the result back.
TEST_F(FiberTest, NotifierAndOffloadWithoutALooperAreCheckedErrors) {
    expectMisuse(
        [] {
            Notifier ready;
            Probe probe;
            ready.addSleeper(&probe);
        },
        "fiber::Notifier waited on with no looper to watch it");
    expectMisuse([] { fiber::offload([] {}); },
                 "fiber::offload called with no looper to hand the result back");
}

}  // namespace
