#pragma once
// A lock between fibers of one thread, for data whose update spans a wait
// (a read, a message exchange). lock() blocks only the calling fiber;
// waiters get the lock first come, first served: unlock hands it to the
// longest waiter, who owns it from that moment. Interrupts do not end
// lock(): the bits stay pending for the next wait that accepts them.
// Usable with std::lock_guard and std::unique_lock.
//
// Checked errors (each ends the process with a message that names it):
// locking a mutex the fiber holds already, unlocking one it does not
// hold, destroying one that fibers wait for, and any call from a thread
// other than the one that runs the fibers.
#include "fiber/detail/wait_queue.h"

namespace fiber {

class Fiber;

class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    ~Mutex();

    // Takes the lock, waiting while another fiber holds it.
    void lock() noexcept;
    // Takes the lock if it is free; never waits. (A free lock has no
    // waiters: unlock hands it over.)
    bool try_lock() noexcept;
    // Gives the lock to the longest waiter, or frees it.
    void unlock() noexcept;

    // The fiber that holds the lock; null while it is free.
    Fiber* holder() const { return holder_; }

private:
    Fiber* holder_ = nullptr;
    WaitQueue waiters_;
};

}  // namespace fiber
