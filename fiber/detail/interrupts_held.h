#pragma once
// For a wait that interrupts must not end (taking a lock, a call running on
// another thread): an interrupt still wakes the fiber, which then waits on,
// and the bits it accepted meanwhile become pending again when the wait is
// over, so that the next wait that accepts them ends at once.
#include <cstdint>

#include "fiber/fiber.h"

namespace fiber {

class InterruptsHeld {
public:
    InterruptsHeld() : fiber_(Fiber::current), saved_(fiber_->receivedInterrupts) {
        fiber_->receivedInterrupts = 0;
    }
    ~InterruptsHeld() {
        fiber_->receivedInterrupts = saved_;
        fiber_->pendingInterrupts |= held_;
    }
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;

    // One wait on s, ended by s or an interrupt; the caller waits again
    // until what it waits for is there.
    void wait(Sync* s) noexcept {
        fiber_->waitOn(s);
        held_ |= fiber_->receivedInterrupts;
        fiber_->receivedInterrupts = 0;
    }

private:
    Fiber* fiber_;
    std::uint32_t saved_;
    std::uint32_t held_ = 0;
};

}  // namespace fiber
