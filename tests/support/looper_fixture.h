#pragma once
// A main fiber and a MultifiberLooper on the real host, with a loop run that
// is bounded in time. A test ends with the registry empty and nothing left
// for the runner to do, and one that gives up on its loop ends its fibers
// before it returns, so the next test of the binary starts clean.
#include <algorithm>
#include <vector>

#include "looper/looper.h"
#include "tests/support/clock.h"
#include "tests/support/fibers.h"

namespace testsupport {

// The looper of most tests: every configuration value 0.
using PlainLooper = fiber::MultifiberLooper;

// A fiber that counts in ticks while it sleeps a millisecond at a time, to
// show that other fibers ran while one waited. Made inside a fiber; it stops
// and is joined when it goes, also when a failed assertion returns early.
class Ticker {
public:
    explicit Ticker(int& ticks)
        : task_(fiber::spawn([this, &ticks] {
              while (ticking_) {
                  ++ticks;
                  fiber::msleep(1);
              }
          })) {}
    ~Ticker() {
        ticking_ = false;
        task_.join();
    }
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

private:
    bool ticking_ = true;
    fiber::Task task_;
};

// Notes what the runner offers to wait, and can shorten the waits.
template <typename Looper>
struct WatchedLooper : Looper {
    unsigned int offered = 0;
    unsigned int longest = kel::ThinRunner::forever;
    unsigned int sleepTime(unsigned int ms) override {
        offered = ms;
        return std::min(Looper::sleepTime(ms), longest);
    }
};

template <typename Looper>
class LooperFixture : public FiberTest {
protected:
    WatchedLooper<Looper> looper;

    // Runs the loop until something calls looper.shutdown(); false if that
    // did not happen within limitMs, after the test's fibers were ended.
    bool runLoop(unsigned limitMs = 20000) {
        bool expired = false;
        kel::TimerPtr watchdog = looper.addTimer(
            &expired,
            [](void* flag) {
                *static_cast<bool*>(flag) = true;
                kel::getLooper()->shutdown();
            },
            limitMs / 10);
        looper.run();
        if (!expired) {
            looper.removeTimer(watchdog);
            return true;
        }
        endFibers();
        return false;
    }

    // Starts a fiber that runs body and then ends the loop.
    void startThenShutdown(std::function<void()> body) {
        startFiber([this, body] {
            body();
            looper.shutdown();
        });
    }

    void TearDown() override {
        FiberTest::TearDown();
        EXPECT_TRUE(fiber::FSock::fsocks.empty()) << "descriptors still in the registry at the end";
        if (abandoned || !fiber::FSock::fsocks.empty()) {
            // Their wait objects are gone or will never run again; the
            // records are left to leak rather than reach the next test.
            fiber::FSock::fsocks.clear();
            return;
        }
        // One pass that does not wait shows what the runner still has to do.
        looper.longest = 0;
        looper.runOnce();
        EXPECT_EQ(looper.offered, kel::ThinRunner::forever)
            << "a timer still pending or a message queued at the end";
    }

private:
    // The loop gave up while fibers still run code on the test's locals:
    // wake them pass after pass (interrupts, broken registry waits) until
    // they finish, for a bounded time; the tear-down abandons the rest.
    void endFibers() {
        looper.longest = 1;
        long long until = monotonicMs() + 2000;
        while (!FnFiber::live().empty() && monotonicMs() < until) {
            for (FnFiber* f : std::vector<FnFiber*>(FnFiber::live().begin(), FnFiber::live().end()))
                f->interrupt();
            std::vector<int> registered;
            for (const auto& record : fiber::FSock::fsocks) registered.push_back(record.first);
            for (int fd : registered) fiber::fbbreak(fd);
            looper.runOnce();
        }
        looper.longest = kel::ThinRunner::forever;
    }
};

using LooperTest = LooperFixture<PlainLooper>;

}  // namespace testsupport
