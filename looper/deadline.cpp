/*
 * Each wait blocks on its object together with the one timer armed in the constructor, so
 * successive waits share what is left of the limit.
 */
#include "looper/detail/deadline.h"

#include <errno.h>

#include "fiber/syncor.h"
#include "host/kel.h"
#include "looper/socket_event.h"

namespace fiber {

Deadline::Deadline(unsigned int ms) : limited_(ms != 0), closed_(false) { timer_.resetTimer(ms); }

// limited_ keeps a limit of 0 from counting as passed, whatever timer_ holds.
bool Deadline::passed() const { return limited_ && !timer_.timer; }

bool Deadline::wait(Sync* s) noexcept {
    if (passed()) return false;
    // The two-member form tells an interrupt (null) from s firing.
    return waitFor(s, &timer_) == s;
}

int Deadline::awaitReady(int fd, unsigned int mask) {
    SocketEvent ready(fd, mask);
    bool fired = wait(&ready);
    // Tested before fired, so that a close gives -1 whichever way the wait ended.
    if (ready.closed) {
        closed_ = true;
        errno = EBADF;
        return -1;
    }
    return fired ? 0 : waitEnded;
}

int Deadline::readable(int fd) noexcept { return awaitReady(fd, kel::Readable); }

int Deadline::writable(int fd) noexcept { return awaitReady(fd, kel::Writable); }

bool Deadline::pause(unsigned int ms) noexcept {
    TimerEvent alarm;
    alarm.resetTimer(ms);
    return wait(&alarm);
}

}  // namespace fiber
