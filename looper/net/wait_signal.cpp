#include "looper/net/wait_signal.h"

#include <errno.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "looper/detail/deadline.h"
#include "looper/detail/globals.h"
#include "looper/net/detail/socket_address.h"

namespace fiber {

namespace {

using detail::KeptSignalDescriptor;
using detail::looperGlobals;

bool sameSignals(const sigset_t& a, const sigset_t& b) {
    for (int signo = 1; signo < NSIG; ++signo)
        if (sigismember(&a, signo) != sigismember(&b, signo)) return false;
    return true;
}

KeptSignalDescriptor* keptFor(const sigset_t& set) {
    KeptSignalDescriptor* unused = nullptr;
    for (KeptSignalDescriptor& entry : looperGlobals.keptSignals) {
        if (entry.fd >= 0 && sameSignals(entry.set, set)) return &entry;
        if (entry.fd < 0 && !unused) unused = &entry;
    }
    if (unused) unused->set = set;
    return unused;
}

// Out of descriptors or kernel memory: another fiber may free some soon,
// and returning at once would make a caller that loops spin.
bool worthRetryingLater(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENODEV;
}

int openSignalDescriptor(const sigset_t& set, Deadline& limit) {
    for (;;) {
        int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
        if (fd >= 0 || !worthRetryingLater(errno)) return fd;
        if (!limit.pause(signalRetryMs)) return waitEnded;
    }
}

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
    Deadline limit(ms);
    KeptSignalDescriptor* entry = keptFor(set);
    int fd = entry && entry->fd >= 0 ? entry->fd : openSignalDescriptor(set, limit);
    if (fd < 0) return fd;
    if (entry) entry->fd = fd;
    int result = takeSignal(fd, limit);
    // After fbclose the number may belong to another file already.
    bool lost = limit.closedByOther() || (result == -1 && errno == EBADF);
    if (entry && lost) entry->fd = -1;
    if (!entry && !lost) closeKeepingErrno(fd);
    return result;
}

}  // namespace fiber
