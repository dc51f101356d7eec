// kel::Looper: a runner whose message phase dispatches the bus's messages.
#include "host/detail/bus.h"
#include "host/detail/globals.h"
#include "host/detail/live_looper.h"
#include "host/kel.h"

namespace kel {

// Handler and ThinRunner are complete before bus_ is built, so the bus can be given this. The bus
// must exist before it becomes the message phase, and liveBus must be set before runnersChanged(),
// which derives getRunner()'s answer from it.
Looper::Looper(unsigned int id, unsigned int maxMessagesPerPass, unsigned int maxEventsPerWait,
               unsigned int, unsigned int, unsigned int, unsigned int, unsigned int, unsigned int,
               unsigned int, unsigned int, unsigned int)
    : bus_(new detail::MessageBus(this, id, maxMessagesPerPass)) {
    setMessagePhase(bus_);
    setMaxEventsPerWait(maxEventsPerWait);
    detail::hostGlobals.liveBus = bus_;
    detail::runnersChanged();
}

// liveBus is cleared only while it is still this looper's bus, so a looper built later stays the
// live one. The phase is removed before the bus is deleted because the ThinRunner base outlives
// it. ~Handler runs after this body and no longer finds the deleted bus in liveBus.
Looper::~Looper() {
    if (detail::hostGlobals.liveBus == bus_) detail::hostGlobals.liveBus = nullptr;
    detail::runnersChanged();
    bus_->dropAll();
    setMessagePhase(nullptr);
    delete bus_;
    bus_ = nullptr;
}

void Looper::sendMessage(message& m) { bus_->send(m); }

message Looper::exchangeMessage(message&, int) {
    return errorMsg(ErrNotSupported,
                    "Looper::exchangeMessage is not offered; use fiber::exchangeMessage");
}

void Looper::shutdown() { ThinRunner::shutdown(); }

bool Looper::filterMessage(const message&) { return true; }

void Looper::dispatchMessage(message& m) { bus_->route(m); }

bool Looper::canLeave() { return true; }

// running counts this loop, onInit() included, until the function is left. While canLeave()
// answers false the stop request stays set, so it is asked again after the next pass; clearing the
// request at the end lets a later run() go on.
void Looper::run() {
    detail::LoopRun running;
    onInit();
    for (;;) {
        runOnce();
        if (stopRequested() && canLeave()) break;
    }
    clearStopRequest();
}

bool Looper::addHandler(unsigned int id, Handler* h) { return bus_->add(id, h); }

void Looper::removeHandler(unsigned int id) { bus_->remove(id); }

Handler* Looper::findHandler(unsigned int id) const { return bus_->find(id); }

unsigned int Looper::id() const { return bus_->ownId(); }

// What the bus holds at a given moment, for diagnostics.
std::size_t Looper::queuedMessages() const { return bus_->queued(); }

std::size_t Looper::pendingPosts() const { return bus_->pendingPosts(); }

bool Looper::postDestination(unsigned int id, unsigned int& to) const {
    return bus_->destinationOf(id, to);
}

}  // namespace kel
