#include "looper/socket_event.h"

#include <unistd.h>

#include "host/kel.h"
#include "looper/timer_event.h"

namespace fiber {

namespace {

void descriptorReady(void* event, int fd, unsigned int events) {
    static_cast<SocketEvent*>(event)->activity(fd, events);
}

constexpr unsigned int readable = 1;
constexpr unsigned int writable = 4;

}  // namespace

SocketEvent::SocketEvent(int fd, unsigned int mask) : fd(fd) {
    kel::getRunner()->addSocket(fd, this, descriptorReady, mask);
}

SocketEvent::~SocketEvent() {
    // Only this event's registration: others on the same descriptor stay.
    kel::getRunner()->removeSocket(fd, this);
}

void SocketEvent::activity(int, unsigned int) { wakeupAll(); }

int read(int fd, void* buf, unsigned int len, unsigned int ms) {
    SocketEvent ready(fd, readable);
    if (!waitFor(&ready, ms)) return -4;
    return static_cast<int>(::read(fd, buf, len));
}

int write(int fd, void* buf, unsigned int len, unsigned int ms) {
    SocketEvent ready(fd, writable);
    if (!waitFor(&ready, ms)) return -4;
    return static_cast<int>(::write(fd, buf, len));
}

}  // namespace fiber
