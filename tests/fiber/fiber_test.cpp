/*
 * Checks how fibers are put on the ring, switched, joined, named and destroyed. Many tests let the
 * fibers append words to `trace` and compare the whole sequence, so a switch too early, too late
 * or too many shows up. A fiber that finishes is disposed of through destroy() by the fiber that
 * runs next, and the expected sequences include that moment. Misuse and the end of the last fiber
 * abort the process, so they run in a child whose signal and output are checked.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "tests/support/child.h"
#include "tests/support/fibers.h"

using fiber::Fiber;
using fiber::Signal;
using testsupport::FiberTest;
using testsupport::FnFiber;
using testsupport::runInChild;
using testsupport::scheduleFiber;
using testsupport::startFiber;
using testsupport::Trace;

namespace {

// Records its own destruction, which the library does through destroy().
class TracedFiber : public FnFiber {
public:
    // Keeps the name's pointer and a reference to the trace, so both must outlive the fiber; a
    // string literal does.
    TracedFiber(const char* name, Trace& trace, std::function<void()> body)
        : FnFiber(std::move(body)), name_(name), trace_(trace) {}
    // The entry is written first, since name_ and trace_ are gone after the delete. The object
    // must come from new.
    void destroy() override {
        trace_.push_back(std::string(name_) + " destroyed");
        delete this;
    }

private:
    const char* name_;
    Trace& trace_;
};

// Does not override run(), so that the library's own version is what gets tested.
class DefaultRunFiber : public Fiber {
public:
    explicit DefaultRunFiber(Trace& trace) : Fiber(64 * 1024), trace_(trace) {}
    void destroy() override {
        trace_.push_back("destroyed");
        delete this;
    }

private:
    Trace& trace_;
};

TEST_F(FiberTest, MainFiberAloneYieldsWithoutSwitching) {
    EXPECT_EQ(Fiber::current, &mainFiber);
    EXPECT_EQ(Fiber::mainf, &mainFiber);
    EXPECT_EQ(mainFiber.next, &mainFiber);
    // pprev holds the address of the pointer that leads to this fiber; on a ring of one that is
    // the fiber's own next.
    EXPECT_EQ(mainFiber.pprev, &mainFiber.next);
    EXPECT_EQ(mainFiber.interruptMask, 0u);
    Fiber::yield();
    EXPECT_EQ(Fiber::current, &mainFiber);
}

// A plain TEST, because the fixture would keep a main fiber of its own alive.
TEST(MainFiberTest, DestroyedMainFiberIsNeitherCurrentNorMainf) {
    { Fiber mainFiber; }
    EXPECT_EQ(Fiber::current, nullptr);
    EXPECT_EQ(Fiber::mainf, nullptr);
}

TEST_F(FiberTest, StartedFiberRunsUntilItYieldsThenTheStarterContinues) {
    auto* f = new FnFiber([&] {
        trace.push_back("F1");
        Fiber::yield();
        trace.push_back("F2");
    });
    EXPECT_EQ(f->next, nullptr);
    EXPECT_EQ(f->interruptMask, 3u);
    // Switches at once: F1 is recorded inside start(), the fiber's yield brings the main fiber
    // back for M, and F2 has to wait for drain().
    f->start();
    trace.push_back("M");
    drain();
    EXPECT_EQ(trace, (Trace{"F1", "M", "F2"}));
}

TEST_F(FiberTest, StartRunsTheFibersAlreadyOnTheRingFirst) {
    scheduleFiber([&] { trace.push_back("P"); });
    scheduleFiber([&] { trace.push_back("Q"); });
    // F queues behind P and Q, and the main fiber's turn comes after all three, so R is last and
    // no drain() is needed.
    startFiber([&] { trace.push_back("F"); });
    trace.push_back("R");
    EXPECT_EQ(trace, (Trace{"P", "Q", "F", "R"}));
}

TEST_F(FiberTest, ScheduleMovesAFiberToTheEndAndUnscheduleOffTheRingDoesNothing) {
    FnFiber* a = scheduleFiber([&] { trace.push_back("A"); });
    scheduleFiber([&] { trace.push_back("B"); });
    // The ring is main, A, B; scheduling A again unlinks and appends it, giving main, B, A, so A
    // is two steps from main.
    a->schedule();
    EXPECT_EQ(mainFiber.next->next, a);
    auto* idle = new FnFiber([] {});
    idle->unschedule();
    EXPECT_EQ(idle->next, nullptr);
    EXPECT_EQ(idle->pprev, nullptr);
    drain();
    EXPECT_EQ(trace, (Trace{"B", "A"}));
    // It never ran, so no successor disposes of it and the test has to.
    delete idle;
}

TEST_F(FiberTest, DefaultRunFinishesAtOnceAndIsDestroyedByTheNextFiber) {
    auto* f = new DefaultRunFiber(trace);
    f->schedule();
    // f is deleted inside the wait, so its address is taken before.
    fiber::Sync* done = &f->done;
    // waitFor returns the object that ended the wait. The main fiber is the one that runs after f,
    // so it destroys f before the call returns, and "destroyed" comes before "joined".
    EXPECT_EQ(fiber::waitFor(done), done);
    trace.push_back("joined");
    EXPECT_EQ(trace, (Trace{"destroyed", "joined"}));
}

TEST_F(FiberTest, JoinersWakeInOrderAfterRunnableFibersAndTheDeadFiberGoesFirst) {
    auto* f = new TracedFiber("F", trace, [&] { trace.push_back("F run"); });
    for (const char* name : {"J1", "J2"}) {
        // name is captured by value, because the loop's variable is gone by the time the joiner
        // wakes.
        startFiber([&, name, f] {
            trace.push_back(std::string(name) + " waits");
            fiber::waitFor(&f->done);
            trace.push_back(std::string(name) + " joined");
        });
    }
    scheduleFiber([&] {
        trace.push_back("P1");
        Fiber::yield();
        trace.push_back("P2");
    });
    // The ring is now main, P, F. P1 runs and yields behind main, then F runs and its end appends
    // J1 and J2. Main is next: it destroys F and records "M back", and drain() runs P2, J1 and J2
    // in ring order.
    f->start();
    trace.push_back("M back");
    drain();
    EXPECT_EQ(trace, (Trace{"J1 waits", "J2 waits", "P1", "F run", "F destroyed", "M back", "P2",
                            "J1 joined", "J2 joined"}));
}

TEST_F(FiberTest, UnstartedFiberDeletedReleasesItsStackAndWakesJoiners) {
    auto* f = new FnFiber([] { ADD_FAILURE() << "never started"; });
    void* stack = f->stack;
    ASSERT_NE(stack, nullptr);
    ASSERT_TRUE(f->valid());
    unsigned char resident;
    EXPECT_EQ(mincore(stack, 1, &resident), 0);
    startFiber([&] {
        fiber::waitFor(&f->done);
        trace.push_back("joined");
    });
    // Allowed because f is not on the ring. Its destructor has to wake the joiner, as f will not
    // run to an end that could.
    delete f;
    // mincore, not msync: emulators keep a 32-bit guest's unmapped range
    // reserved, so only mincore tells that the mapping is gone.
    EXPECT_EQ(mincore(stack, 1, &resident), -1);
    EXPECT_EQ(errno, ENOMEM) << "the stack mapping is gone";
    drain();
    EXPECT_EQ(trace, (Trace{"joined"}));
}

TEST_F(FiberTest, NamesAreCopiedTruncatedAndDefaultToMainOrASerialNumber) {
    EXPECT_STREQ(mainFiber.name(), "main");
    Fiber first(64 * 1024);
    Fiber second(64 * 1024);
    std::string firstDefault = first.name();
    ASSERT_EQ(firstDefault.rfind("fiber-", 0), 0u) << firstDefault;
    // "fiber-" is six characters long, so the rest is the number. Earlier fibers have used up
    // serials, so only the step is checked: after fiber-7 comes fiber-8.
    unsigned long serial = std::stoul(firstDefault.substr(6));
    EXPECT_EQ(std::string(second.name()), "fiber-" + std::to_string(serial + 1));

    char given[] = "reader";
    first.setName(given);
    given[0] = 'X';
    EXPECT_STREQ(first.name(), "reader") << "the name is a copy";
    std::string longName(Fiber::maxNameLength + 10, 'n');
    first.setName(longName.c_str());
    EXPECT_EQ(std::string(first.name()), longName.substr(0, Fiber::maxNameLength));
    // A null name is accepted and gives an empty one, not the default again.
    first.setName(nullptr);
    EXPECT_STREQ(first.name(), "");
    mainFiber.setName("loop");
    EXPECT_STREQ(mainFiber.name(), "loop");
}

TEST_F(FiberTest, LastFiberToFinishEndsTheProcess) {
    auto result = runInChild([] {
        Signal never;
        // Keeps the wait below from being the last fiber's sleep: this one is still runnable, and
        // the process ends when it finishes without a successor.
        scheduleFiber([] {});
        fiber::waitFor(&never);
    });
    EXPECT_EQ(result.out, "ERROR: last active fiber died\n");
    EXPECT_EQ(result.signal, SIGABRT);
}

TEST_F(FiberTest, FailedStackMappingIsReportedAndCannotBeScheduled) {
    auto result = runInChild([] {
        rlimit old;
        getrlimit(RLIMIT_AS, &old);
        rlimit tiny = old;
        // Only the soft limit drops to 0; the hard limit stays, so the old value can be put back.
        tiny.rlim_cur = 0;
        setrlimit(RLIMIT_AS, &tiny);
        // Emulators ignore RLIMIT_AS; a 32-bit address space still has no
        // room for a stack of nearly 4 GiB.
        Fiber f(sizeof(void*) == 4 ? 0xFFF00000u : 1u << 20);
        // Restored before the checks, so that the assertion's report does not run short of memory.
        setrlimit(RLIMIT_AS, &old);
        // The mapping succeeded after all, so there is nothing to test; the parent turns 77 into a
        // skip.
        if (f.valid()) _exit(77);
        if (f.stack != nullptr) _exit(1);
        // The constructor only leaves the fiber invalid; it is this call that must abort.
        f.schedule();
    });
    if (result.exitCode == 77) GTEST_SKIP() << "no way to make a stack mapping fail here";
    EXPECT_EQ(result.signal, SIGABRT);
    EXPECT_NE(result.err.find("fiber/fiber.cpp:"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Assertion `primed' failed."), std::string::npos) << result.err;
}

// Misuse that would corrupt the ring or leave dangling sleepers is caught.
TEST_F(FiberTest, MisuseIsCaughtByChecks) {
    struct Case {
        const char* what;
        std::function<void()> body;
        // The text of the check as the assertion prints it, so rewording a check in the library
        // means changing it here too.
        const char* expression;
    };
    Case cases[] = {
        {"stack fiber before the main fiber",
         [] {
             Fiber::current = nullptr;
             Fiber f(64 * 1024);
         },
         "current"},
        {"stack fiber after the main fiber is gone",
         [] {
             { Fiber replacedMain; }
             // The second main fiber cleared `current` as it was destroyed, though the fixture's
             // own still exists.
             Fiber f(64 * 1024);
         },
         "current"},
        {"start on the running fiber", [] { Fiber::current->start(); }, "this != current"},
        {"destroying a fiber on the ring", [] { delete scheduleFiber([] {}); }, "!stack || !pprev"},
        {"destroying a waiting fiber",
         [] {
             static Signal never;
             // startFiber() returns once the fiber waits and is off the ring, so the check for
             // fibers on the ring does not catch this delete; the one on event does.
             delete startFiber([] { fiber::waitFor(&never); });
         },
         "!event"},
    };
    for (const Case& c : cases) {
        auto result = runInChild(c.body);
        EXPECT_EQ(result.signal, SIGABRT) << c.what;
        std::string expected = std::string("Assertion `") + c.expression + "' failed.";
        EXPECT_NE(result.err.find(expected), std::string::npos) << c.what << ": " << result.err;
        // The file is matched without a line number, so the checks may move within it.
        EXPECT_NE(result.err.find("fiber/fiber.cpp:"), std::string::npos)
            << c.what << ": " << result.err;
    }
}

}  // namespace
