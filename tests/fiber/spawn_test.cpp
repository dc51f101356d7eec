#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "tests/support/child.h"
#include "tests/support/fibers.h"

using fiber::Fiber;
using fiber::Signal;
using fiber::Task;
using testsupport::FiberTest;
using testsupport::runInChild;
using testsupport::Trace;

namespace {

using SpawnTest = FiberTest;

TEST_F(SpawnTest, JoinWaitsForTheBodyWhoseCapturesAreGoneByThen) {
    Signal go;
    auto captured = std::make_shared<int>(0);
    Task child = fiber::spawn([&, captured] {
        trace.push_back("child waits");
        fiber::waitFor(&go);
        trace.push_back("child ends");
    });
    EXPECT_TRUE(trace.empty()) << "spawn runs nothing before it returns";
    fiber::spawn([&] {
        trace.push_back("firing");
        go.wakeupAll();
    });
    EXPECT_TRUE(child.join());
    EXPECT_EQ(trace, (Trace{"child waits", "firing", "child ends"}));
    EXPECT_TRUE(child.done());
    EXPECT_EQ(child.fiber(), nullptr);
    EXPECT_EQ(captured.use_count(), 1) << "the body and its captures are destroyed";
}

// The fiber has deleted itself; the handle is still safe, and join returns
// at once without letting another fiber run.
TEST_F(SpawnTest, JoinAfterTheFiberIsGoneReturnsAtOnce) {
    Task child = fiber::spawn([&] { trace.push_back("child"); });
    drain();
    fiber::spawn([&] { trace.push_back("other"); });
    EXPECT_TRUE(child.done());
    EXPECT_TRUE(child.join());
    trace.push_back("joined");
    drain();
    EXPECT_EQ(trace, (Trace{"child", "joined", "other"}));
}

TEST_F(SpawnTest, ManyJoinersWakeInJoinOrderAfterTheLastHandleIsDropped) {
    Signal go;
    auto child = std::make_unique<Task>(fiber::spawn([&] { fiber::waitFor(&go); }));
    for (const char* name : {"J1", "J2", "J3"})
        fiber::spawn([&, name, handle = *child] {
            trace.push_back(name + std::string(handle.join() ? " joined" : " failed"));
        });
    drain();        // every joiner waits; the child too
    child.reset();  // the joiners' copies keep the fiber's state
    go.wakeupAll();
    drain();
    EXPECT_EQ(trace, (Trace{"J1 joined", "J2 joined", "J3 joined"}));
}

TEST_F(SpawnTest, InterruptReachesTheFiberAndJoinSeesItEnd) {
    Signal never;
    Task child = fiber::spawn([&] {
        fiber::waitFor(&never);
        trace.push_back("received " + std::to_string(Fiber::current->receivedInterrupts));
    });
    drain();
    child.interrupt(2);
    EXPECT_TRUE(child.join());
    EXPECT_EQ(trace, (Trace{"received 2"}));
    child.interrupt(1);  // finished: nothing to reach
}

TEST_F(SpawnTest, InterruptedJoinerReturnsFalseWhileTheChildGoesOn) {
    Signal go;
    Task child = fiber::spawn([&] { fiber::waitFor(&go); });
    Task joiner = fiber::spawn([&] { trace.push_back(child.join() ? "joined" : "gave up"); });
    drain();
    joiner.interrupt(1);
    EXPECT_TRUE(joiner.join());
    EXPECT_EQ(trace, (Trace{"gave up"}));
    EXPECT_FALSE(child.done());
    go.wakeupAll();
    EXPECT_TRUE(child.join());
}

TEST_F(SpawnTest, DetachedFiberRunsToTheEndAndCarriesItsName) {
    {
        Task named =
            fiber::spawn([&] { trace.push_back(Fiber::current->name()); }, 32 * 1024, "worker");
    }
    drain();
    EXPECT_EQ(trace, (Trace{"worker"}));
}

TEST_F(SpawnTest, FailedStackMappingIsReportedToTheCaller) {
    EXPECT_FALSE(Task().valid());
    EXPECT_FALSE(Task().join());
#ifdef FIBERLOOP_MEMCHECK
    GTEST_SKIP() << "valgrind maps its own memory under the same address-space limit";
#endif
    auto result = runInChild([] {
        rlimit old;
        getrlimit(RLIMIT_AS, &old);
        rlimit tiny = old;
        tiny.rlim_cur = 0;
        bool ran = false;
        // A spawn first, so that the heap has room for the objects one
        // makes: a sanitizer's allocator maps a new region for the first
        // block of each size it serves, and the limit would end it there.
        bool warmed = fiber::spawn([] {}).join();
        setrlimit(RLIMIT_AS, &tiny);
        // Emulators ignore RLIMIT_AS; a 32-bit address space still has no
        // room for a stack of nearly 4 GiB.
        Task t = fiber::spawn([&] { ran = true; }, sizeof(void*) == 4 ? 0xFFF00000u : 1u << 20);
        int error = errno;
        setrlimit(RLIMIT_AS, &old);
        if (t.valid()) _exit(77);
        bool alone = Fiber::current->next == Fiber::current;
        Fiber::yield();
        _exit(warmed && error == ENOMEM && alone && !ran && !t.join() ? 0 : 1);
    });
    if (result.exitCode == 77) GTEST_SKIP() << "no way to make a stack mapping fail here";
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST_F(SpawnTest, FiberJoiningItselfIsCaught) {
    auto result = runInChild([] {
        static Task self;
        self = fiber::spawn([] { self.join(); });
        Fiber::yield();
    });
    EXPECT_EQ(result.signal, SIGABRT);
    EXPECT_NE(result.err.find("Assertion `state->fiber != Fiber::current' failed."),
              std::string::npos)
        << result.err;
}

}  // namespace
