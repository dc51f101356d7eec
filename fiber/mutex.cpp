/*
 * Blocks fibers on a held lock and passes it directly from one to the next. lock queues a
 * LockWaiter and sleeps until unlock pops that node, makes its fiber the holder and settles it as
 * granted. The three lock operations check the owner thread before they touch holder_ or the
 * queue.
 */
#include "fiber/mutex.h"

#include "fiber/detail/check.h"
#include "fiber/detail/interrupts_held.h"
#include "fiber/detail/owner_thread.h"
#include "fiber/fiber.h"

namespace fiber {

namespace {

struct LockWaiter : WaitNode {
    explicit LockWaiter(const Mutex* m) : WaitNode("fiber::Mutex", m) {}
    Fiber* fiber = Fiber::current;
};

}  // namespace

Mutex::~Mutex() {
    if (!waiters_.empty()) misuse("fiber::Mutex destroyed while fibers wait for it");
}

void Mutex::lock() noexcept {
    checkOwnerThread("fiber::Mutex::lock");
    if (!holder_) {
        holder_ = Fiber::current;
        return;
    }
    if (holder_ == Fiber::current) misuse("fiber::Mutex locked twice by the fiber that holds it");
    LockWaiter me(this);
    // The node lives on this fiber's stack, which stays valid because lock does not return before
    // unlock has popped it.
    waiters_.push(&me);
    // unlock makes us the holder before it wakes us, and waiters never
    // give up, so the node is granted before the loop ends.
    InterruptsHeld held;
    while (me.outcome != WaitNode::Outcome::granted) held.wait(&me);
}

bool Mutex::try_lock() noexcept {
    checkOwnerThread("fiber::Mutex::try_lock");
    if (holder_ == Fiber::current) misuse("fiber::Mutex locked twice by the fiber that holds it");
    if (holder_) return false;
    holder_ = Fiber::current;
    return true;
}

void Mutex::unlock() noexcept {
    checkOwnerThread("fiber::Mutex::unlock");
    if (holder_ != Fiber::current) misuse("fiber::Mutex unlocked by a fiber that does not hold it");
    auto* next = static_cast<LockWaiter*>(waiters_.popFront());
    // holder_ goes straight to the waiter, so a try_lock made before that fiber runs again still
    // fails.
    holder_ = next ? next->fiber : nullptr;
    if (next) WaitQueue::settle(next, WaitNode::Outcome::granted);
}

}  // namespace fiber
