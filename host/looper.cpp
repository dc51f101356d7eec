// kel::Looper: a runner whose message phase dispatches the bus's messages.
#include <string>

#include "host/detail/bus.h"
#include "host/detail/live_looper.h"
#include "host/kel.h"

namespace kel {

Looper::Looper(unsigned int id, unsigned int maxMessagesPerPass, unsigned int maxEventsPerWait,
               unsigned int, unsigned int, unsigned int, unsigned int, unsigned int, unsigned int,
               unsigned int, unsigned int, unsigned int)
    : bus_(new detail::MessageBus(this, id, maxMessagesPerPass)) {
    setMessagePhase(bus_);
    setMaxEventsPerWait(maxEventsPerWait);
    bus_->handlers[id] = this;
    detail::liveLooper = this;
    detail::runnersChanged();
}

Looper::~Looper() {
    if (detail::liveLooper == this) detail::liveLooper = nullptr;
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

void Looper::dispatchMessage(message& m) {
    if (m.isReply()) {
        if (Handler* poster = bus_->posterOf(m)) poster->handleReply(m);
        return;
    }
    if (!filterMessage(m)) {
        bus_->answer(m, errorMsg(ErrNotAllowed, "refused by filterMessage"));
        return;
    }
    Handler* h = findHandler(m.to());
    if (!h) {
        bus_->answer(m, errorMsg(ErrNoDestination, "no handler " + std::to_string(m.to())));
        return;
    }
    if (!h->checkPolicy(m)) {
        bus_->answer(m, errorMsg(ErrNotAllowed, "refused by policy"));
        return;
    }
    h->handle(m);
}

bool Looper::canLeave() { return true; }

void Looper::run() {
    detail::LoopRun running;
    onInit();
    for (;;) {
        runOnce();
        if (stopRequested() && canLeave()) break;
    }
    clearStopRequest();
}

bool Looper::addHandler(unsigned int id, Handler* h) {
    return h && bus_->handlers.emplace(id, h).second;
}

void Looper::removeHandler(unsigned int id) { bus_->handlers.erase(id); }

Handler* Looper::findHandler(unsigned int id) const {
    auto it = bus_->handlers.find(id);
    return it == bus_->handlers.end() ? nullptr : it->second;
}

unsigned int Looper::id() const { return bus_->ownId; }

// What the bus holds at a given moment, for diagnostics.
std::size_t Looper::queuedMessages() const { return bus_->queued(); }

std::size_t Looper::pendingPosts() const { return bus_->posts.size(); }

bool Looper::postDestination(unsigned int id, unsigned int& to) const {
    std::uint32_t slot = bus_->posts.find(id);
    if (slot == detail::noSlot) return false;
    to = bus_->posts.at(slot).to;
    return true;
}

}  // namespace kel
