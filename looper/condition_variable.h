#pragma once
// Waiting for a condition on data guarded by a fiber::Mutex. The waits
// unlock the mutex, block only the calling fiber, and lock it again
// before they return, also when they end early; notifyOne wakes the
// longest waiter that still waits, notifyAll every one.
//
// Interrupts: they end wait(lock), which, like any condition variable's
// wait, may then return without a notification; the predicate forms do
// not return before their predicate holds, except that waitFor gives up
// at its limit or on an interrupt (returning the predicate's value then).
// wait(lock, pred) keeps interrupts that reach it pending for the next
// wait that accepts them.
//
// Checked errors: waiting without holding the lock, destroying a
// condition variable that fibers wait on, calls from a thread other than
// the fibers' own.
#include <mutex>

#include "fiber/detail/interrupts_held.h"
#include "fiber/detail/wait_queue.h"
#include "fiber/mutex.h"
#include "looper/detail/rounded_limit.h"

namespace fiber {

class ConditionVariable {
public:
    ConditionVariable() = default;
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;
    ~ConditionVariable();

    // Waits for a notification or an interrupt.
    void wait(std::unique_lock<Mutex>& lock) noexcept { waitOnce(lock, nullptr, nullptr); }
    // Waits until pred() holds; interrupts do not end it.
    template <class Predicate>
    void wait(std::unique_lock<Mutex>& lock, Predicate pred) {
        InterruptsHeld held;
        while (!pred()) waitOnce(lock, nullptr, &held);
    }
    // Waits until pred() holds, at most ms milliseconds (0: no limit),
    // rounded up to the host's tick. False when the limit passed or an
    // interrupt ended the wait with pred() still false.
    template <class Predicate>
    bool waitFor(std::unique_lock<Mutex>& lock, unsigned int ms, Predicate pred) {
        RoundedLimit limit(ms);
        while (!pred()) {
            if (limit.passed() || !waitOnce(lock, &limit, nullptr)) return pred();
        }
        return true;
    }

    // Wakes the longest waiter; nothing when none waits.
    void notifyOne() noexcept;
    // Wakes every waiter.
    void notifyAll() noexcept;

private:
    // Unlocks, waits (through held or limit when given), locks again; true
    // when a notification ended the wait.
    bool waitOnce(std::unique_lock<Mutex>& lock, RoundedLimit* limit,
                  InterruptsHeld* held) noexcept;

    WaitQueue waiters_;
};

}  // namespace fiber
