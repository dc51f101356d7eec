#pragma once
// A main fiber and a MultifiberLooper on the real host, with a loop run that
// is bounded in time.
#include "looper/looper.h"
#include "tests/support/clock.h"
#include "tests/support/fibers.h"

namespace testsupport {

// The looper of most tests: every configuration value 0.
struct PlainLooper : fiber::MultifiberLooper {
    PlainLooper() : MultifiberLooper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) {}
};

template <typename Looper>
class LooperFixture : public FiberTest {
protected:
    Looper looper;

    // Runs the loop until something calls looper.shutdown(); false if that
    // did not happen within limitMs.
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
        if (!expired) looper.removeTimer(watchdog);
        return !expired;
    }

    // Starts a fiber that runs body and then ends the loop.
    void startThenShutdown(std::function<void()> body) {
        startFiber([this, body] {
            body();
            looper.shutdown();
        });
    }
};

using LooperTest = LooperFixture<PlainLooper>;

}  // namespace testsupport
