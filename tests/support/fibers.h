#pragma once
// Small fixtures for fiber tests: a main fiber per test, fibers that run a
// lambda, a trace of who did what, a sleeper that records its wake-ups and
// a Sync that records the protocol.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fiber/fiber.h"

namespace testsupport {

using Trace = std::vector<std::string>;

// A heap fiber that runs a function; the library deletes it when it ends.
// The live ones are known, so a test can end or abandon what it left behind.
class FnFiber : public fiber::Fiber {
public:
    explicit FnFiber(std::function<void()> body, unsigned stack = 64 * 1024)
        : Fiber(stack), body_(std::move(body)) {
        live().insert(this);
    }
    ~FnFiber() override { live().erase(this); }
    void run() override { body_(); }

    static std::set<FnFiber*>& live() {
        static std::set<FnFiber*> fibers;
        return fibers;
    }

private:
    std::function<void()> body_;
};

inline FnFiber* startFiber(std::function<void()> body) {
    auto* f = new FnFiber(std::move(body));
    f->start();
    return f;
}

inline FnFiber* scheduleFiber(std::function<void()> body) {
    auto* f = new FnFiber(std::move(body));
    f->schedule();
    return f;
}

// A sleeper that records the object of every wake-up; onWake, when set,
// runs after that, inside the firing.
struct Probe : fiber::Sleepable {
    std::vector<fiber::Sync*> wokenBy;
    std::function<void(fiber::Sync*)> onWake;
    void wakeupOn(fiber::Sync* s) override {
        wokenBy.push_back(s);
        if (onWake) onWake(s);
    }
};

// A Signal that logs every registration and withdrawal into a trace.
class RecordingSignal : public fiber::Signal {
public:
    RecordingSignal(std::string name, Trace& trace) : name_(std::move(name)), trace_(trace) {}
    void addSleeper(fiber::Sleepable* x) override {
        trace_.push_back("add " + name_);
        Signal::addSleeper(x);
    }
    void removeSleeper(fiber::Sleepable* x) override {
        trace_.push_back("remove " + name_);
        Signal::removeSleeper(x);
    }

private:
    std::string name_;
    Trace& trace_;
};

// Every test runs on a fresh main fiber, alone on the ring, and must leave
// it so: a fiber still alive at the end is a failure, and it is abandoned
// (off the ring, out of its wait, never resumed), so that it cannot run
// later on locals of a test that has ended.
class FiberTest : public ::testing::Test {
protected:
    fiber::Fiber mainFiber;
    Trace trace;

    void TearDown() override {
        EXPECT_EQ(fiber::Fiber::current, &mainFiber) << "the test ends on another fiber";
        EXPECT_EQ(mainFiber.next, &mainFiber) << "fibers still runnable at the end";
        EXPECT_TRUE(FnFiber::live().empty())
            << FnFiber::live().size() << " fibers still alive at the end; abandoned";
        abandonFibers();
    }

    // True once a test's fibers had to be abandoned: what they hold (wait
    // objects, registrations) stays as it was.
    bool abandoned = false;

    void abandonFibers() {
        for (fiber::Fiber* f = mainFiber.next; f != &mainFiber; f = mainFiber.next) {
            f->unschedule();
            abandoned = true;
        }
        for (FnFiber* f : FnFiber::live()) {
            if (fiber::Sync* waitedOn = f->event) {
                f->event = nullptr;
                waitedOn->removeSleeper(f);
            }
            f->unschedule();
            abandoned = true;
        }
        FnFiber::live().clear();
    }

    // Lets every runnable fiber run until only the main fiber is left;
    // bounded, so a fiber that keeps yielding fails the test instead of hanging.
    void drain(int rounds = 1000) {
        while (fiber::Fiber::current->next != fiber::Fiber::current && rounds-- > 0)
            fiber::Fiber::yield();
        ASSERT_GT(rounds, 0) << "fibers still runnable";
    }
};

}  // namespace testsupport
