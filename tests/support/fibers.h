#pragma once
// Small fixtures for fiber tests: a main fiber per test, fibers that run a
// lambda, a trace of who did what, and a Sync that records the protocol.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fiber/fiber.h"

namespace testsupport {

using Trace = std::vector<std::string>;

// A heap fiber that runs a function; the library deletes it when it ends.
class FnFiber : public fiber::Fiber {
public:
    explicit FnFiber(std::function<void()> body, unsigned stack = 64 * 1024)
        : Fiber(stack), body_(std::move(body)) {}
    void run() override { body_(); }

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

// Every test runs on a fresh main fiber, alone on the ring.
class FiberTest : public ::testing::Test {
protected:
    fiber::Fiber mainFiber;
    Trace trace;

    // Lets every runnable fiber run until only the main fiber is left;
    // bounded, so a fiber that keeps yielding fails the test instead of hanging.
    void drain(int rounds = 1000) {
        while (fiber::Fiber::current->next != fiber::Fiber::current && rounds-- > 0) fiber::Fiber::yield();
        ASSERT_GT(rounds, 0) << "fibers still runnable";
    }
};

}  // namespace testsupport
