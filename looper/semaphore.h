#pragma once
// A count of units between fibers of one thread: acquire takes one,
// waiting while there is none, and release gives units back, each to the
// longest waiter first (first come, first served), so a woken fiber has
// its unit already. Waits block only the calling fiber and are ended by
// interrupts; a unit handed to a fiber just before an interrupt reached it
// is kept (acquire returns true and the interrupt stays pending).
//
// Checked errors: destroying a semaphore that fibers wait on, releasing
// beyond the largest count, calls from a thread other than the fibers' own.
#include "fiber/detail/wait_queue.h"

namespace fiber {

class Semaphore {
public:
    explicit Semaphore(unsigned int initial) : count_(initial) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    ~Semaphore();

    // Takes a unit, waiting while there is none. False when an interrupt
    // ended the wait first.
    bool acquire() noexcept;
    // Takes a unit if one is there; never waits.
    bool tryAcquire() noexcept;
    // acquire with a limit of ms milliseconds (0: none), rounded up to the
    // host's tick. False at the limit or after an interrupt.
    bool acquireFor(unsigned int ms) noexcept;
    // Gives n units back: to waiters first, the rest to the count.
    void release(unsigned int n = 1) noexcept;

    // Units there now; never more than 0 while fibers wait.
    unsigned int available() const { return count_; }

private:
    bool acquireWithin(unsigned int ms);

    unsigned int count_;
    WaitQueue waiters_;
};

}  // namespace fiber
