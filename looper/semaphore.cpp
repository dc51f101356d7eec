/*
 * Hands out units in order of arrival: an acquire that finds none queues a WaitNode on its own
 * stack, and release settles waiters directly before adding the rest to count_. Thus a nonzero
 * count_ lets acquire skip the queue.
 */
#include "looper/semaphore.h"

#include <climits>

#include "fiber/detail/check.h"
#include "fiber/detail/owner_thread.h"
#include "looper/detail/rounded_limit.h"

namespace fiber {

Semaphore::~Semaphore() {
    if (!waiters_.empty()) misuse("fiber::Semaphore destroyed while fibers wait on it");
}

bool Semaphore::acquire() noexcept { return acquireWithin(0); }

bool Semaphore::acquireFor(unsigned int ms) noexcept { return acquireWithin(ms); }

bool Semaphore::tryAcquire() noexcept {
    checkOwnerThread("fiber::Semaphore::tryAcquire");
    if (!count_) return false;
    --count_;
    return true;
}

bool Semaphore::acquireWithin(unsigned int ms) {
    checkOwnerThread("fiber::Semaphore::acquire");
    // Units left over mean nobody waits: release hands them out first.
    if (count_) {
        --count_;
        return true;
    }
    WaitNode me("fiber::Semaphore", this);
    waiters_.push(&me);
    RoundedLimit limit(ms);
    limit.wait(&me);
    return waiters_.finishWait(&me);
}

void Semaphore::release(unsigned int n) noexcept {
    checkOwnerThread("fiber::Semaphore::release");
    for (; n; --n) {
        WaitNode* waiter = waiters_.popWaiting();
        if (!waiter) break;
        WaitQueue::settle(waiter, WaitNode::Outcome::granted);
    }
    // Compared by subtraction because count_ + n could wrap: with count_ at UINT_MAX - 1, an n of
    // 2 exceeds 1 and is refused.
    if (n > UINT_MAX - count_) misuse("fiber::Semaphore released beyond its largest count");
    count_ += n;
}

}  // namespace fiber
