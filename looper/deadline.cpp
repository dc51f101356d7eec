#include "looper/deadline.h"

#include "fiber/syncor.h"
#include "looper/fsock.h"

namespace fiber {

Deadline::Deadline(unsigned int ms) : limited_(ms != 0) { timer_.resetTimer(ms); }

bool Deadline::passed() const { return limited_ && !timer_.timer; }

bool Deadline::wait(Sync* s) {
    if (passed()) return false;
    // The two-member form tells an interrupt (null) from s firing.
    return waitFor(s, &timer_) == s;
}

bool Deadline::readable(int fd) {
    SocketReadEvent ready(fd);
    return wait(&ready) && !ready.broken;
}

bool Deadline::writable(int fd) {
    SocketWriteEvent ready(fd);
    return wait(&ready) && !ready.broken;
}

bool Deadline::pause(unsigned int ms) {
    TimerEvent alarm;
    alarm.resetTimer(ms);
    return wait(&alarm);
}

}  // namespace fiber
