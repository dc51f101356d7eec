#include "looper/deadline.h"

#include "fiber/syncor.h"
#include "host/kel.h"
#include "looper/socket_event.h"

namespace fiber {

Deadline::Deadline(unsigned int ms) : limited_(ms != 0) { timer_.resetTimer(ms); }

bool Deadline::passed() const { return limited_ && !timer_.timer; }

bool Deadline::wait(Sync* s) {
    if (passed()) return false;
    // The two-member form tells an interrupt (null) from s firing.
    return waitFor(s, &timer_) == s;
}

// A descriptor closed by fbclose meanwhile is not ready: its number may
// name another file already.
bool Deadline::readable(int fd) {
    SocketEvent ready(fd, kel::Readable);
    return wait(&ready) && !ready.closed;
}

bool Deadline::writable(int fd) {
    SocketEvent ready(fd, kel::Writable);
    return wait(&ready) && !ready.closed;
}

bool Deadline::pause(unsigned int ms) {
    TimerEvent alarm;
    alarm.resetTimer(ms);
    return wait(&alarm);
}

}  // namespace fiber
