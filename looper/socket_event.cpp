#include "looper/socket_event.h"

#include <unistd.h>

#include <cerrno>

#include "fiber/describe.h"
#include "host/kel.h"
#include "looper/detail/globals.h"
#include "looper/detail/transfer_length.h"
#include "looper/timer_event.h"

namespace fiber {

using detail::looperGlobals;

namespace {

void descriptorReady(void* event, int fd, unsigned int events) {
    static_cast<SocketEvent*>(event)->activity(fd, events);
}

constexpr unsigned int readable = kel::Readable;
constexpr unsigned int writable = kel::Writable;

// Whether an event of fd, a number beyond the table, is listed; grows the
// table if so. Rare: out of the way of every transfer.
[[gnu::cold, gnu::noinline]] bool listableAfterGrowth(int fd) {
    if (fd < 0) return false;
    looperGlobals.newestOnFd.resize(std::size_t(fd) + 1);
    return true;
}

// The wait of a transfer; returns -1 with EBADF when fbclose ended it, waitEnded
// when the time ran out first, else 0 to go on with the system call.
int awaitReady(SocketEvent& ready, unsigned int ms) {
    Sync* fired = waitFor(&ready, ms);
    if (ready.closed) {
        errno = EBADF;
        return -1;
    }
    return fired ? 0 : waitEnded;
}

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

SocketEvent::SocketEvent(int fd, unsigned int mask) noexcept
    : fd(fd), closed(false), nextOnFd(nullptr), prevOnFd(nullptr) {
    auto& newestOnFd = looperGlobals.newestOnFd;
    // A negative number is never open, so its events are not listed;
    // converted, it is beyond any table.
    if (std::size_t(fd) < newestOnFd.size() || listableAfterGrowth(fd)) {
        nextOnFd = newestOnFd[fd];
        if (nextOnFd) nextOnFd->prevOnFd = this;
        newestOnFd[fd] = this;
    }
    kel::getRunner()->addSocket(fd, this, descriptorReady, mask);
}

SocketEvent::~SocketEvent() {
    if (closed) return;  // fbclose has unlisted and deregistered it
    if (fd >= 0) {
        (prevOnFd ? prevOnFd->nextOnFd : looperGlobals.newestOnFd[fd]) = nextOnFd;
        if (nextOnFd) nextOnFd->prevOnFd = prevOnFd;
    }
    // Only this event's registration: others on the same descriptor stay.
    kel::getRunner()->removeSocket(fd, this);
}

void SocketEvent::activity(int, unsigned int) noexcept { wakeupAll(); }

void SocketEvent::closeAll(int fd) {
    auto& newestOnFd = looperGlobals.newestOnFd;
    if (fd < 0 || std::size_t(fd) >= newestOnFd.size()) return;
    SocketEvent* event = newestOnFd[fd];
    newestOnFd[fd] = nullptr;
    // Waking never runs a fiber, so no event on the list is destroyed meanwhile.
    for (SocketEvent* next; event; event = next) {
        next = event->nextOnFd;
        event->closed = true;
        event->wakeupAll();
    }
}

int read(int fd, void* buf, unsigned int len, unsigned int ms) noexcept {
    if (!lengthFitsResult(len)) return -1;
    SocketEvent ready(fd, readable);
    if (int ended = awaitReady(ready, ms)) return ended;
    return static_cast<int>(::read(fd, buf, len));
}

int write(int fd, void* buf, unsigned int len, unsigned int ms) noexcept {
    if (!lengthFitsResult(len)) return -1;
    SocketEvent ready(fd, writable);
    if (int ended = awaitReady(ready, ms)) return ended;
    return static_cast<int>(::write(fd, buf, len));
}

}  // namespace fiber
