#include "testing/virtual_time.h"

#include "fiber/detail/check.h"
#include "fiber/fiber.h"
#include "fiber/signal.h"
#include "host/detail/clock.h"
#include "host/detail/globals.h"
#include "host/kel.h"

namespace fiber::testing {

namespace {

using kel::detail::nsPerMs;

// The fiber inside advance(): woken by the pass that reaches the limit.
struct Advancing {
    Signal reached;
    bool done = false;
};

// The library's process-wide state, all of it.
struct TestingGlobals {
    kel::detail::VirtualClock clock;  // what the runner reads while a VirtualTime exists
    Advancing* advancing = nullptr;   // the one fiber inside advance(), if any
} testingGlobals;

void limitReached(void* ctx) {
    auto* a = static_cast<Advancing*>(ctx);
    a->done = true;
    a->reached.wakeupAll();
}

}  // namespace

VirtualTime::VirtualTime(Advance mode) : mode_(mode) {
    FIBER_CHECK(!kel::detail::virtualClock && "a second VirtualTime while one exists");
    FIBER_CHECK(!kel::detail::loopRunning() && "VirtualTime built while the loop runs");
    kel::ThinRunner* runner = kel::getRunner();
    // Their due times are on the real clock, hours away in virtual time.
    FIBER_CHECK((!runner || runner->pendingTimers() == 0) &&
                "VirtualTime built while host timers are pending");
    testingGlobals.clock = kel::detail::VirtualClock();
    testingGlobals.advancing = nullptr;
    testingGlobals.clock.moveWhenIdle(mode_ == Advance::automatic);
    kel::detail::virtualClock = &testingGlobals.clock;
}

VirtualTime::~VirtualTime() { kel::detail::virtualClock = nullptr; }

unsigned long long VirtualTime::now() const { return testingGlobals.clock.now() / nsPerMs; }

void VirtualTime::advance(unsigned int ms) {
    FIBER_CHECK(Fiber::current != Fiber::mainf &&
                "VirtualTime::advance called from the loop's own fiber, which must not wait");
    FIBER_CHECK(!testingGlobals.advancing &&
                "VirtualTime::advance while another fiber advances the clock");
    Advancing self;
    testingGlobals.advancing = &self;
    kel::detail::VirtualClock& clock = testingGlobals.clock;
    clock.moveUntil(clock.now() + ms * nsPerMs, limitReached, &self);
    // An interrupt does not end it: the clock would stop short of its promise.
    while (!self.done) waitFor(&self.reached);
    testingGlobals.advancing = nullptr;
}

}  // namespace fiber::testing
