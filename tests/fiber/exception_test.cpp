/*
 * Checks that the C++ runtime's record of exceptions, both those being handled and those still
 * unwinding, belongs to a fiber and not to the thread. The tests switch fibers in the middle of a
 * catch block or of an unwind and then ask the runtime what it sees.
 */
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>

#include "tests/support/fibers.h"

using fiber::Fiber;
using testsupport::FiberTest;
using testsupport::scheduleFiber;
using testsupport::startFiber;

namespace {

// Call it only while an exception is being handled: a bare throw with none ends the process
// through std::terminate.
std::string rethrownText() {
    try {
        throw;
    } catch (const std::runtime_error& e) {
        return e.what();
    } catch (...) {
        return "something else";
    }
}

TEST_F(FiberTest, EachFiberRethrowsItsOwnExceptionAfterYieldingInACatchBlock) {
    std::string rethrown[2];
    for (int i = 0; i < 2; ++i) {
        scheduleFiber([&rethrown, i] {
            try {
                throw std::runtime_error(i == 0 ? "A" : "B");
            } catch (...) {
                Fiber::yield();  // the other fiber throws and catches meanwhile
                rethrown[i] = rethrownText();
            }
        });
    }
    drain();
    EXPECT_EQ(rethrown[0], "A");
    EXPECT_EQ(rethrown[1], "B");
    EXPECT_FALSE(std::current_exception()) << "the main fiber handles nothing";
}

// Yields from a destructor that runs while an exception unwinds its fiber.
struct YieldsWhileUnwinding {
    int& seen;
    ~YieldsWhileUnwinding() {
        Fiber::yield();
        seen = std::uncaught_exceptions();
    }
};

TEST_F(FiberTest, ExceptionsInFlightAreCountedPerFiber) {
    int unwinding = -1, other = -1;
    scheduleFiber([&] {
        try {
            // Built before the throw, so its destructor, and the yield in it, runs during the
            // unwind.
            YieldsWhileUnwinding guard{unwinding};
            throw std::runtime_error("unwinding");
        } catch (const std::runtime_error&) {
        }
    });
    scheduleFiber([&] { other = std::uncaught_exceptions(); });
    drain();
    EXPECT_EQ(unwinding, 1);
    EXPECT_EQ(other, 0);
}

TEST_F(FiberTest, FiberBuiltInsideACatchBlockStartsWithNoException) {
    bool clean = false;
    std::string mine;
    try {
        throw std::runtime_error("main's");
    } catch (...) {
        // startFiber comes back after the body has run, so the fiber looks while main's exception
        // is still being handled.
        startFiber([&] { clean = !std::current_exception(); });
        mine = rethrownText();
    }
    EXPECT_TRUE(clean);
    EXPECT_EQ(mine, "main's");
}

}  // namespace
