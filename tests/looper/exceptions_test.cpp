// A throw that reaches a library frame ends the process at once, on every
// processor, with the runtime's message: no wait object or timer is left
// registered on a frame that the exception would have unwound.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <functional>
#include <new>

#include "looper/looper.h"
#include "tests/support/child.h"
#include "tests/support/looper_fixture.h"

using fiber::Fiber;
using fiber::Signal;
using fiber::Sleepable;
using fiber::Sync;
using testsupport::LooperTest;
using testsupport::runInChild;

namespace {

// An application's wait object whose registration runs out of memory.
class ThrowingSync : public Sync {
public:
    void addSleeper(Sleepable*) override { throw std::bad_alloc(); }
    void removeSleeper(Sleepable*) override {}
};

// An application's fiber whose wake-up throws, inside a host callback.
class ThrowingWakeFiber : public Fiber {
public:
    ThrowingWakeFiber() : Fiber(64 * 1024) {}
    void run() override { fiber::msleep(10); }
    void wakeupOn(Sync*) override { throw std::bad_alloc(); }
};

TEST_F(LooperTest, ThrowReachingALibraryFrameEndsTheProcessWithTheRuntimesMessage) {
    static ThrowingSync throwing;
    static Signal never;
    struct Case {
        const char* what;
        std::function<void()> body;
    };
    const Case cases[] = {
        {"waitFor(s)", [] { fiber::waitFor(&throwing); }},
        {"waitFor(s, ms)", [] { fiber::waitFor(&throwing, 50u); }},
        {"waitFor(a, b)", [] { fiber::waitFor(&throwing, &never); }},
        {"waitFor(a, b, ms)", [] { fiber::waitFor(&never, &throwing, 50u); }},
    };
    for (const Case& c : cases) {
        auto result = runInChild([&] {
            startThenShutdown([&] {
                try {
                    c.body();
                } catch (...) {
                    std::puts("caught");
                }
                fiber::msleep(100);  // a timer left on a dead frame would fire here
                std::puts("went on");
            });
            runLoop();
        });
        EXPECT_EQ(result.signal, SIGABRT) << c.what;
        EXPECT_EQ(result.out, "") << c.what;
        EXPECT_NE(
            result.err.find("terminate called after throwing an instance of 'std::bad_alloc'"),
            std::string::npos)
            << c.what << ": " << result.err;
    }
    // Thrown where no application frame could catch it.
    const Case uncaught[] = {
        {"run", [] { testsupport::startFiber([] { throw std::bad_alloc(); }); }},
        {"wakeupOn from a timer callback", [] { (new ThrowingWakeFiber)->start(); }},
    };
    for (const Case& c : uncaught) {
        auto result = runInChild([&] {
            c.body();
            runLoop();
        });
        EXPECT_EQ(result.signal, SIGABRT) << c.what;
        EXPECT_NE(result.err.find("std::bad_alloc"), std::string::npos)
            << c.what << ": " << result.err;
    }
}

}  // namespace
