/*
 * Each wait queues a node on the calling fiber's stack, unlocks, blocks and relocks; a
 * notification pops a node and settles it as granted, which finishWait then reports to the woken
 * fiber.
 */
#include "looper/condition_variable.h"

#include "fiber/detail/check.h"
#include "fiber/detail/owner_thread.h"
#include "fiber/fiber.h"

namespace fiber {

ConditionVariable::~ConditionVariable() {
    if (!waiters_.empty()) misuse("fiber::ConditionVariable destroyed while fibers wait on it");
}

bool ConditionVariable::waitOnce(std::unique_lock<Mutex>& lock, RoundedLimit* limit,
                                 InterruptsHeld* held) noexcept {
    checkOwnerThread("fiber::ConditionVariable::wait");
    // owns_lock() comes first because a lock without a mutex would give a null mutex(); the holder
    // test then catches a lock taken by another fiber.
    if (!lock.owns_lock() || lock.mutex()->holder() != Fiber::current)
        misuse("fiber::ConditionVariable waited on without its lock held");
    WaitNode me("fiber::ConditionVariable", this);
    // Queued before the mutex is released, so that a notification sent once it is free finds this
    // waiter.
    waiters_.push(&me);
    lock.unlock();
    if (held)
        held->wait(&me);
    else if (limit)
        limit->wait(&me);
    else
        Fiber::current->waitOn(&me);
    bool notified = waiters_.finishWait(&me);
    lock.lock();
    return notified;
}

void ConditionVariable::notifyOne() noexcept {
    checkOwnerThread("fiber::ConditionVariable::notifyOne");
    if (WaitNode* waiter = waiters_.popWaiting())
        WaitQueue::settle(waiter, WaitNode::Outcome::granted);
}

void ConditionVariable::notifyAll() noexcept {
    checkOwnerThread("fiber::ConditionVariable::notifyAll");
    while (WaitNode* waiter = waiters_.popWaiting())
        WaitQueue::settle(waiter, WaitNode::Outcome::granted);
}

}  // namespace fiber
