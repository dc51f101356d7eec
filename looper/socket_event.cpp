#include "looper/socket_event.h"

#include <unistd.h>

#include "fiber/describe.h"
#include "host/kel.h"
#include "looper/timer_event.h"

namespace fiber {

namespace {

void descriptorReady(void* event, int fd, unsigned int events) {
    static_cast<SocketEvent*>(event)->activity(fd, events);
}

constexpr unsigned int readable = 1;
constexpr unsigned int writable = 4;

bool describeSocketEvent(const Sync* s, DumpLine& out) {
    auto* event = dynamic_cast<const SocketEvent*>(s);
    if (!event) return false;
    kel::ThinRunner* runner = kel::getRunner();
    unsigned int mask = runner ? runner->socketMask(event->fd, event) : 0;
    out.text("fd ").signedNumber(event->fd);
    if (mask == readable)
        out.text(" read");
    else if (mask == writable)
        out.text(" write");
    else if (mask == (readable | writable))
        out.text(" read+write");
    else
        out.text(" mask ").number(mask);
    out.text(" (transfer)");
    return true;
}

[[maybe_unused]] const bool described = addSyncDescriber(describeSocketEvent);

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
