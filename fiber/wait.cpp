#include "fiber/detail/check.h"
#include "fiber/detail/globals.h"
#include "fiber/fiber.h"

namespace fiber {

using detail::fiberGlobals;

void forbidWaits(Fiber* f, const char* message) noexcept {
    fiberGlobals.waitless = f;
    fiberGlobals.waitlessMessage = message;
}

void Fiber::waitOn(Sync* s) noexcept {
    // Before anything else: the cause is this call, whether or not it would
    // suspend the fiber.
    if (this == fiberGlobals.waitless) misuse(fiberGlobals.waitlessMessage);
    FIBER_CHECK(!event);
    FIBER_CHECK(this == current);  // suspend would take the running fiber off the ring
    // Register first, so an object always sees addSleeper before removeSleeper.
    s->addSleeper(this);
    if (pendingInterrupts) {
        std::uint32_t accepted = pendingInterrupts & interruptMask;
        pendingInterrupts = 0;
        if (accepted) {
            receivedInterrupts |= accepted;
            s->removeSleeper(this);
            return;
        }
    }
    event = s;
    suspend();
}

Sync* waitFor(Sync* s) noexcept {
    Fiber::current->waitOn(s);
    return s;
}

void Fiber::suspend() noexcept {
    Fiber* running = current;
    Fiber* successor = running->next;
    if (successor == running) fatal("ERROR: last fiber goes to sleep");
    running->unlink();  // the running fiber is on the ring
    current = successor;
    running->switchTo(successor);
}

void Fiber::wakeupOn(Sync* s) {
    FIBER_CHECK(event == s);
    event = nullptr;
    // A waiting fiber is primed and not running, and a main fiber exists:
    // of schedule's checks only the ring's own remains.
    unschedule();
    linkBeforeCurrent();
}

void Fiber::interrupt() noexcept {
    if (!event) return;
    event->removeSleeper(this);
    wakeupOn(event);
}

void Fiber::interrupt(unsigned int bits) noexcept {
    if (!event) {
        pendingInterrupts |= bits;
        return;
    }
    std::uint32_t accepted = bits & interruptMask;
    if (!accepted) return;
    receivedInterrupts |= accepted;
    Sync* waitedOn = event;
    event = nullptr;
    waitedOn->removeSleeper(this);
    schedule();
}

}  // namespace fiber
