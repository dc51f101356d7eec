#pragma once
// The time limit of one call that may wait several times (accept, connect,
// waitSignal): one timer for the whole call, not one per wait.
#include "fiber/sync.h"
#include "looper/timer_event.h"

namespace fiber {

class Deadline {
public:
    // ms milliseconds from now; 0: no limit.
    explicit Deadline(unsigned int ms);

    // True once the limit has passed. A timer that expired while nobody
    // waited on it fires no more, so every wait asks this first.
    bool passed() const;
    // Waits for s or the limit, blocking only the calling fiber. True when
    // s fired first; false when the limit passed or an interrupt ended the wait.
    bool wait(Sync* s) noexcept;
    // Waits for fd to become readable (writable) through a registration of
    // its own, so that any number of fibers can wait on one descriptor.
    // Returns 0 when it is; waitEnded when the limit passed or an interrupt ended
    // the wait; -1 with errno EBADF when fbclose closed fd meanwhile, after
    // which the number must not be touched again (closedByOther tells).
    int readable(int fd) noexcept;
    int writable(int fd) noexcept;
    bool closedByOther() const { return closed_; }
    // Sleeps ms milliseconds, or less when the limit comes first; false
    // when the limit or an interrupt cut it short.
    bool pause(unsigned int ms) noexcept;

private:
    int awaitReady(int fd, unsigned int mask);

    bool limited_;
    bool closed_;
    TimerEvent timer_;
};

}  // namespace fiber
