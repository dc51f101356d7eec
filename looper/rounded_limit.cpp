/*
 * Bounds waits with a single timer, started at construction and counted in whole looper ticks; a
 * limit of 0 starts none.
 */
#include "looper/detail/rounded_limit.h"

#include "fiber/fiber.h"
#include "host/kel.h"

namespace fiber {

namespace {

void limitExpired(void* event) { static_cast<TimerEvent*>(event)->timeout(); }

}  // namespace

unsigned int RoundedLimit::ticksFor(unsigned int ms) {
    constexpr unsigned int tick = kel::ThinRunner::msPerTick;
    // Rounds up without a sum that could overflow: if a tick were 10 ms, 25 would give 2 + 1 = 3.
    return ms / tick + (ms % tick != 0);
}

RoundedLimit::RoundedLimit(unsigned int ms) : limited_(ms != 0) {
    if (limited_) timer_.timer = kel::getRunner()->addTimer(&timer_, limitExpired, ticksFor(ms));
}

void RoundedLimit::wait(Sync* s) noexcept {
    if (!limited_) {
        Fiber::current->waitOn(s);
        return;
    }
    if (passed()) return;
    waitFor(s, &timer_);
}

}  // namespace fiber
