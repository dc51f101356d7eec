#include "looper/detail/wakeup_fd.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace fiber {

WakeupFd::WakeupFd() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeupFd::~WakeupFd() {
    if (fd_ >= 0) ::close(fd_);
}

void WakeupFd::wake() noexcept {
    if (pending_.exchange(1, std::memory_order_acq_rel)) return;
    int saved = errno;
    std::uint64_t one = 1;
    // Fails only with EAGAIN at a count near 2^64, which still leaves it readable.
    [[maybe_unused]] ssize_t written = ::write(fd_, &one, sizeof one);
    errno = saved;
}

void WakeupFd::drain() noexcept {
    std::uint64_t count;
    [[maybe_unused]] ssize_t got = ::read(fd_, &count, sizeof count);
    // Cleared after the read: a wake() between the two is taken in by the
    // wake-up being handled now, and every later one writes again. An
    // exchange, so that what a wake() that wrote nothing was told to
    // announce is seen by whoever handles this one.
    pending_.exchange(0, std::memory_order_acq_rel);
}

}  // namespace fiber
