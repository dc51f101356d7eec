#include "looper/detail/fsock.h"

#include "fiber/describe.h"
#include "fiber/detail/check.h"
#include "host/kel.h"

namespace fiber {

namespace {

constexpr unsigned int readable = kel::Readable;
constexpr unsigned int writable = kel::Writable;

// A new record for FSync, which counts its reference as it counts one to a
// record it finds.
FSock* makeRecord(int fd) {
    auto* record = new FSock(fd);
    record->refs = 0;
    return record;
}

void recordReady(void* record, int fd, unsigned int events) {
    static_cast<FSock*>(record)->socketCb(fd, events);
}

bool describeRegistryEvent(const Sync* s, DumpLine& out) {
    const char* direction = dynamic_cast<const SocketReadEvent*>(s)    ? " read"
                            : dynamic_cast<const SocketWriteEvent*>(s) ? " write"
                                                                       : nullptr;
    if (!direction) return false;
    out.text("fd ").signedNumber(static_cast<const FSync*>(s)->s->fd).text(direction);
    out.text(" (registry)");
    return true;
}

[[maybe_unused]] const bool described = addSyncDescriber(describeRegistryEvent);

}  // namespace

FSock::Map FSock::fsocks;

FSock::FSock(int fd) : fd(fd), refs(1), onRead(nullptr), onWrite(nullptr), closed(false) {}

void FSock::release() {
    if (--refs) return;
    FIBER_CHECK(!onRead);
    FIBER_CHECK(!onWrite);
    // A closed record has left the registry; its number may have a new one.
    if (!closed) fsocks.eraseListed(fd);
    delete this;
}

void FSock::remove(FSync* f) {
    unsigned int oldMask = mask();
    if (f == onWrite) {
        onWrite = nullptr;
    } else if (f == onRead) {
        onRead = nullptr;
    } else {
        FIBER_CHECK(0);
    }
    updateRegistration(oldMask);
}

unsigned int FSock::mask() const { return (onRead ? readable : 0u) | (onWrite ? writable : 0u); }

void FSock::setRead(FSync* f) noexcept { take(&FSock::onRead, f); }

void FSock::setWrite(FSync* f) noexcept { take(&FSock::onWrite, f); }

void FSock::take(FSync* FSock::*slot, FSync* f) {
    unsigned int oldMask = mask();
    if (this->*slot != f) {
        if (this->*slot) evict(slot);
        this->*slot = f;
    }
    updateRegistration(oldMask);
}

void FSock::socketCb(int, unsigned int events) noexcept {
    unsigned int oldMask = mask();
    if ((events & readable) && onRead) evict(&FSock::onRead);
    // Read the write slot only now: the woken reader may have left it.
    if ((events & writable) && onWrite) evict(&FSock::onWrite);
    updateRegistration(oldMask);
}

void FSock::breakWaits() {
    if (onRead) onRead->broken = true;
    if (onWrite) onWrite->broken = true;
    if (onRead) evict(&FSock::onRead);
    if (onWrite) evict(&FSock::onWrite);
}

void FSock::evict(FSync* FSock::*slot) {
    FSync* holder = this->*slot;
    holder->up->wakeupOn(holder);
    holder->up = nullptr;
    this->*slot = nullptr;
}

void FSock::updateRegistration(unsigned int oldMask) {
    unsigned int newMask = mask();
    // After fbclose the number may name another file: hands off.
    if (newMask == oldMask || closed) return;
    // The context forms leave other registrations of the descriptor alone,
    // such as the transfer events of fibers reading or writing it.
    kel::ThinRunner* runner = kel::getRunner();
    if (!oldMask)
        runner->addSocket(fd, this, recordReady, newMask);
    else if (newMask)
        runner->changeSocket(fd, this, newMask);
    else
        runner->removeSocket(fd, this);
}

FSync::FSync(int fd) noexcept : up(nullptr), s(nullptr), broken(false) {
    s = FSock::fsocks.recordOrAdd(fd, makeRecord);
    ++s->refs;
}

void FSync::removeSleeper(Sleepable* x) {
    FIBER_CHECK(x == up);
    FIBER_CHECK(s);
    broken = true;
    s->remove(this);
    up = nullptr;
}

FSync::~FSync() {
    FIBER_CHECK(s);
    if (up) {
        up->wakeupOn(this);
        s->remove(this);
    }
    s->release();
}

void SocketReadEvent::addSleeper(Sleepable* x) {
    FIBER_CHECK(!up);
    up = x;
    broken = false;
    s->setRead(this);
}

void SocketWriteEvent::addSleeper(Sleepable* x) {
    FIBER_CHECK(!up);
    up = x;
    broken = false;
    s->setWrite(this);
}

}  // namespace fiber
