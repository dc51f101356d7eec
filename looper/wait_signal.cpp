#include "looper/wait_signal.h"

#include <errno.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "looper/deadline.h"
#include "looper/socket_address.h"

namespace fiber {

namespace {

int takeSignal(int fd, Deadline& limit) {
    for (;;) {
        // Read first: a signal already pending needs no wait.
        signalfd_siginfo info;
        ssize_t n = ::read(fd, &info, sizeof info);
        if (n == sizeof info) return int(info.ssi_signo);
        // EAGAIN: another waiter took it first.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return -1;
        if (int ended = limit.readable(fd)) return ended;
    }
}

}  // namespace

int waitSignal(const sigset_t& set, unsigned int ms) noexcept {
    if (int error = pthread_sigmask(SIG_BLOCK, &set, nullptr)) {
        errno = error;
        return -1;
    }
    int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) return -1;
    Deadline limit(ms);
    int result = takeSignal(fd, limit);
    // After fbclose the number may belong to another file already.
    if (!limit.closedByOther()) closeKeepingErrno(fd);
    return result;
}

}  // namespace fiber
