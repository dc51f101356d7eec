#include "testing/virtual_time.h"

#include "fiber/detail/check.h"
#include "fiber/fiber.h"
#include "fiber/signal.h"
#include "host/detail/clock.h"
#include "host/kel.h"

namespace fiber::testing {

namespace {

constexpr unsigned long long kNsPerMs = 1000000;

kel::detail::VirtualClock clock;

// The fiber inside advance(): woken by the pass that reaches the limit.
struct Advancing {
    Signal reached;
    bool done = false;
};
Advancing* advancing = nullptr;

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
    clock = kel::detail::VirtualClock();
    advancing = nullptr;
    clock.moveWhenIdle(mode_ == Advance::automatic);
    kel::detail::virtualClock = &clock;
}

VirtualTime::~VirtualTime() { kel::detail::virtualClock = nullptr; }

unsigned long long VirtualTime::now() const { return clock.now() / kNsPerMs; }

void VirtualTime::advance(unsigned int ms) {
    FIBER_CHECK(Fiber::current != Fiber::mainf &&
                "VirtualTime::advance called from the loop's own fiber, which must not wait");
    FIBER_CHECK(!advancing && "VirtualTime::advance while another fiber advances the clock");
    Advancing self;
    advancing = &self;
    clock.moveUntil(clock.now() + ms * kNsPerMs, limitReached, &self);
    // An interrupt does not end it: the clock would stop short of its promise.
    while (!self.done) waitFor(&self.reached);
    advancing = nullptr;
}

}  // namespace fiber::testing
