/*
 * Runs the messaging side of the event loop: its state is attached to the runner as the source of
 * messages, and dispatchMessage decides where each one goes. A request must pass the filter, find
 * a handler and satisfy that handler's policy; the first check that fails answers the post with an
 * error and ends the dispatch. Teardown detaches the state from the runner before deleting it.
 */
#include <string>

#include "host/bus.h"
#include "host/kel.h"

namespace kel {

namespace detail {
extern Looper* liveLooper;
}

Looper::Looper(unsigned int id, unsigned int maxMessagesPerPass, unsigned int maxEventsPerWait,
               unsigned int, unsigned int, unsigned int, unsigned int, unsigned int, unsigned int,
               unsigned int, unsigned int, unsigned int)
    : impl_(new Impl(this, id, maxMessagesPerPass)) {
    ThinRunner::impl_->messages = impl_;
    // Zero leaves the runner's own limit in place.
    if (maxEventsPerWait != 0) ThinRunner::impl_->maxEvents = maxEventsPerWait;
    impl_->handlers[id] = this;
    detail::liveLooper = this;
}

Looper::~Looper() {
    // A looper constructed later may have taken the slot, and must stay reachable through
    // getLooper().
    if (detail::liveLooper == this) detail::liveLooper = nullptr;
    impl_->dropAll();
    ThinRunner::impl_->messages = nullptr;
    delete impl_;
    impl_ = nullptr;
}

void Looper::sendMessage(message& m) { impl_->send(m); }

message Looper::exchangeMessage(message&, int) {
    return errorMsg(ErrNotSupported, "Looper::exchangeMessage is not offered; use fiber::exchangeMessage");
}

void Looper::shutdown() { ThinRunner::shutdown(); }

bool Looper::filterMessage(const message&) { return true; }

void Looper::dispatchMessage(message& m) {
    if (m.isReply()) {
        auto it = impl_->posts.find(m.postId());
        if (it != impl_->posts.end()) it->second.poster->handleReply(m);
        return;
    }
    if (!filterMessage(m)) {
        impl_->answer(m.postId(), errorMsg(ErrNotAllowed, "refused by filterMessage"));
        return;
    }
    // The lookup precedes the policy check because the policy belongs to the destination handler.
    Handler* h = findHandler(m.to());
    if (!h) {
        impl_->answer(m.postId(), errorMsg(ErrNoDestination, "no handler " + std::to_string(m.to())));
        return;
    }
    if (!h->checkPolicy(m)) {
        impl_->answer(m.postId(), errorMsg(ErrNotAllowed, "refused by policy"));
        return;
    }
    h->handle(m);
}

bool Looper::canLeave() { return true; }

void Looper::run() {
    onInit();
    for (;;) {
        runOnce();
        if (ThinRunner::impl_->stopping && canLeave()) break;
    }
    // Cleared on the way out, so that this request does not end a later run() after its first
    // pass.
    ThinRunner::impl_->stopping = false;
}

bool Looper::addHandler(unsigned int id, Handler* h) {
    return h && impl_->handlers.emplace(id, h).second;
}

void Looper::removeHandler(unsigned int id) { impl_->handlers.erase(id); }

Handler* Looper::findHandler(unsigned int id) const {
    auto it = impl_->handlers.find(id);
    return it == impl_->handlers.end() ? nullptr : it->second;
}

unsigned int Looper::id() const { return impl_->ownId; }

}  // namespace kel
