#pragma once
// The way another thread (or a signal handler) wakes the loop: an eventfd
// that the loop watches while somebody waits, and a flag so that a burst
// of wake-ups costs one write and one read.
#include <atomic>

namespace fiber {

class WakeupFd {
public:
    // An eventfd, non-blocking and close-on-exec; fd() is -1, with errno
    // set, when none could be made.
    WakeupFd();
    WakeupFd(const WakeupFd&) = delete;
    WakeupFd& operator=(const WakeupFd&) = delete;
    ~WakeupFd();

    int fd() const { return fd_; }
    // From any thread, and async-signal-safe: makes fd readable unless a
    // wake-up is already on its way. Keeps errno.
    void wake() noexcept;
    // On the loop's thread, when fd is readable: takes the wake-ups in.
    // Every wake() from here on makes fd readable again.
    void drain() noexcept;

private:
    int fd_;
    std::atomic<unsigned int> pending_{0};
    static_assert(std::atomic<unsigned int>::is_always_lock_free,
                  "a lock would not be signal-safe");
};

}  // namespace fiber
