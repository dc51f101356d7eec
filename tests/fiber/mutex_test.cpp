// fiber::Mutex: first come, first served hand-over, interrupts that stay
// pending, and the checked errors.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "fiber/fiber.h"
#include "tests/support/fibers.h"
#include "tests/support/misuse.h"

using fiber::Fiber;
using fiber::Mutex;
using testsupport::expectMisuse;
using testsupport::FiberTest;
using testsupport::startFiber;
using testsupport::Trace;

namespace {

TEST_F(FiberTest, MutexGoesToWaitersInTheOrderTheyCame) {
    Mutex m;
    m.lock();
    for (const char* name : {"a", "b", "c"})
        startFiber([&, name] {
            std::lock_guard<Mutex> guard(m);
            trace.push_back(name);
            fiber::Fiber::yield();  // holds the lock across a switch
            trace.push_back(std::string(name) + " done");
        });
    EXPECT_EQ(m.holder(), &mainFiber);
    // A newcomer's try_lock does not overtake the waiters.
    startFiber([&] { trace.push_back(m.try_lock() ? "try won" : "try lost"); });
    m.unlock();
    EXPECT_NE(m.holder(), &mainFiber) << "handed over at unlock, before the waiter runs";
    drain();
    EXPECT_EQ(trace, (Trace{"try lost", "a", "a done", "b", "b done", "c", "c done"}));
    EXPECT_EQ(m.holder(), nullptr);
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

TEST_F(FiberTest, MutexLockIsNotEndedByInterruptsWhichStayPending) {
    Mutex m;
    fiber::Signal never;
    m.lock();
    bool locked = false;
    Fiber* waiter = startFiber([&] {
        m.lock();
        locked = true;
        m.unlock();
        // The interrupt sent while it waited for the lock ends this wait at once.
        fiber::waitFor(&never);
    });
    waiter->interrupt(1);
    drain();
    EXPECT_FALSE(locked);
    EXPECT_EQ(waiter->receivedInterrupts, 0u) << "not taken by the lock's wait";
    m.unlock();
    drain();
    EXPECT_TRUE(locked);
}

TEST_F(FiberTest, MutexHandedToAWaiterThatWasInterruptedIsItsOwn) {
    Mutex m;
    m.lock();
    Fiber* waiter = startFiber([&] {
        m.lock();
        trace.push_back("locked");
        m.unlock();
    });
    // Runnable before the waiter, so it tries while the waiter has not run.
    testsupport::scheduleFiber([&] { trace.push_back(m.try_lock() ? "stolen" : "not stolen"); });
    m.unlock();            // handed over: the waiter is runnable
    waiter->interrupt(1);  // and then interrupted before it runs
    drain();
    EXPECT_EQ(trace, (Trace{"not stolen", "locked"}));
}

TEST_F(FiberTest, MutexMisuseIsACheckedError) {
    const struct {
        const char* message;
        std::function<void()> body;
    } cases[] = {
        {"fiber::Mutex unlocked by a fiber that does not hold it", [] { Mutex().unlock(); }},
        {"fiber::Mutex unlocked by a fiber that does not hold it",
         [] {
             Mutex m;
             startFiber([&] { m.lock(); });
             Fiber::yield();
             m.unlock();
         }},
        {"fiber::Mutex locked twice by the fiber that holds it",
         [] {
             Mutex m;
             m.lock();
             m.lock();
         }},
        {"fiber::Mutex locked twice by the fiber that holds it",
         [] {
             Mutex m;
             m.lock();
             m.try_lock();
         }},
        {"fiber::Mutex destroyed while fibers wait for it",
         [] {
             auto* m = new Mutex;
             m->lock();
             startFiber([m] { m->lock(); });
             Fiber::yield();
             delete m;
         }},
        {"fiber::Mutex::lock called from a thread that does not run the fibers",
         [] {
             Mutex m;
             std::thread([&] { m.lock(); }).join();
         }},
    };
    for (const auto& c : cases) expectMisuse(c.body, c.message);
}

}  // namespace
