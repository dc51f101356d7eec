#include "host/detail/bus.h"

#include <string>

#include "host/detail/clock.h"
#include "host/detail/spare_capacity.h"
#include "host/detail/timer_heap.h"

namespace kel::detail {

namespace {

// What a phase may dispatch: for each message queued when it began, a chain
// of follow-ups (its reply, and the requests of the fiber that reply wakes:
// a connection's pipelined requests, one exchange after another) of up to
// 16 exchanges, and 256 more, so that exchanges cost no pass of their own,
// while a handler that keeps sending cannot hold the runner from its
// descriptors and timers.
constexpr std::size_t chainPerMessage = 2 * 16;
constexpr std::size_t followUpsPerPhase = 256;

const message noExtra = message();

}  // namespace

MessageBus::MessageBus(Looper* looper, unsigned int id, unsigned int maxPerPass)
    : looper_(looper), ownId_(id), maxPerPass_(maxPerPass) {
    handlers_[id] = looper;
}

bool MessageBus::dispatch() {
    std::size_t budget =
        maxPerPass_ != 0 ? maxPerPass_ : chainPerMessage * queued() + followUpsPerPhase;
    std::size_t dispatched = 0;
    while (dispatched != budget && queued() != 0) {
        ++dispatched;
        if (queue_.lent()) {
            // A handler ran a pass of its own.
            message m = queue_.pop();
            looper_->dispatchMessage(m);
        } else {
            looper_->dispatchMessage(queue_.lendFront());
            queue_.giveBack();
        }
    }
    stampLimits();
    dropIdleLimitTimer();
    queue_.releaseIfLarge(keptAfterBurst);
    posts_.releaseBurstMemory();
    return dispatched != 0;
}

void MessageBus::route(const message& m) {
    if (m.isReply()) {
        if (Handler* poster = posterOf(m)) poster->handleReply(m);
        return;
    }
    if (!looper_->filterMessage(m)) {
        answer(m, errorMsg(ErrNotAllowed, "refused by filterMessage"));
        return;
    }
    Handler* h = find(m.to());
    if (!h) {
        answer(m, errorMsg(ErrNoDestination, "no handler " + std::to_string(m.to())));
        return;
    }
    if (!h->checkPolicy(m)) {
        answer(m, errorMsg(ErrNotAllowed, "refused by policy"));
        return;
    }
    h->handle(m);
}

unsigned int MessageBus::post(Handler* poster, const message& m, void* ctx, ReplyCallback cb,
                              const message& extra, unsigned int ms) {
    // Ids count up, skipping 0 (no post), all ones (no post either) and,
    // once they have wrapped, ids still pending.
    unsigned int id;
    do {
        id = nextId_++;
        if (nextId_ == 0) idsWrapped_ = true;
    } while (id == 0 || id == Handler::noPost || (idsWrapped_ && posts_.find(id) != noSlot));
    std::uint32_t slot = posts_.add(id);
    Post& p = posts_.at(slot);
    p.to = m.to();
    p.poster = poster;
    p.ctx = ctx;
    p.cb = cb;
    p.extra = !extra.empty();
    if (p.extra) extras_[slot] = extra;
    p.limit = noSlot;
    p.answered = false;
    if (ms != 0) {
        // Round up: the error reply never comes before ms have passed.
        std::uint64_t ticks =
            (std::uint64_t(ms) + ThinRunner::msPerTick - 1) / ThinRunner::msPerTick;
        limits_.add(posts_, slot, unsigned(ticks));
    }
    enqueue(m, id, slot, false);
    return id;
}

void MessageBus::stampLimits() {
    if (!limits_.unstamped()) return;
    std::uint64_t now = clockNs();
    limits_.stamp(posts_, now);
    std::uint64_t due = posts_.at(limits_.earliest(posts_)).due;
    if (!limitTimer_ || due < limitTimer_->due) armLimitTimer(due, now);
}

void MessageBus::armLimitTimer(std::uint64_t due, std::uint64_t now) {
    if (limitTimer_) looper_->removeTimer(limitTimer_);
    std::uint64_t ticks = due > now ? (due - now + nsPerTick - 1) / nsPerTick : 0;
    limitTimer_ = looper_->addTimer(this, &MessageBus::limitsPassed, unsigned(ticks));
}

void MessageBus::dropIdleLimitTimer() {
    if (limitTimer_ && limits_.empty()) {
        looper_->removeTimer(limitTimer_);
        limitTimer_ = nullptr;
    }
}

void MessageBus::limitsPassed(void* ctx) {
    auto* bus = static_cast<MessageBus*>(ctx);
    bus->limitTimer_ = nullptr;
    std::uint64_t now = clockNs();
    bus->limits_.stamp(bus->posts_, now);
    std::uint32_t slot;
    while ((slot = bus->limits_.earliest(bus->posts_)) != noSlot && bus->posts_.at(slot).due <= now)
        // The same reply a fiber's exchangeMessage gives when its own limit
        // passes first, so the caller sees one time-out whichever wins.
        bus->answerPost(slot, errorMsg(ErrTimeout, ""));
    if (slot != noSlot) bus->armLimitTimer(bus->posts_.at(slot).due, now);
}

void MessageBus::end(std::uint32_t slot) {
    limits_.remove(posts_, slot);
    if (posts_.at(slot).extra) extras_.erase(slot);
    posts_.erase(slot);
}

void MessageBus::cancel(unsigned int id) {
    std::uint32_t slot = posts_.find(id);
    if (slot == noSlot) return;
    end(slot);
    dropIdleLimitTimer();
}

std::uint32_t MessageBus::slotOf(const message& m) const {
    // The slot is the post's while it lives; a post that has ended may have
    // left it to another, with another id.
    std::uint32_t slot = Envelope::postSlot(m);
    return m.postId() != 0 && posts_.holds(slot, m.postId()) ? slot : noSlot;
}

void MessageBus::answer(const message& request, const message& reply) {
    if (request.isReply()) return;
    std::uint32_t slot = slotOf(request);
    if (slot != noSlot) answerPost(slot, reply);
}

void MessageBus::answerPost(std::uint32_t slot, const message& reply) {
    Post& p = posts_.at(slot);
    if (p.answered) return;
    p.answered = true;
    limits_.remove(posts_, slot);
    enqueue(reply, p.id, slot, true);
}

Handler* MessageBus::posterOf(const message& reply) const {
    std::uint32_t slot = slotOf(reply);
    return slot == noSlot ? nullptr : posts_.at(slot).poster;
}

void MessageBus::complete(const message& reply) {
    std::uint32_t slot = slotOf(reply);
    if (slot == noSlot) return;
    // End the post first: the callback may post, cancel or destroy anything.
    Post& p = posts_.at(slot);
    void* ctx = p.ctx;
    ReplyCallback cb = p.cb;
    if (!p.extra) {
        end(slot);
        cb(ctx, reply, noExtra);
        return;
    }
    message extra = std::move(extras_[slot]);
    end(slot);
    cb(ctx, reply, extra);
}

void MessageBus::send(const message& m) { enqueue(m, 0, 0, false); }

void MessageBus::enqueue(const message& m, unsigned int postId, std::uint32_t slot, bool reply) {
    message& queued = queue_.pushSlot();
    queued = m;
    Envelope::mark(queued, postId, slot, reply);
}

bool MessageBus::add(unsigned int id, Handler* h) { return h && handlers_.emplace(id, h).second; }

void MessageBus::remove(unsigned int id) { handlers_.erase(id); }

Handler* MessageBus::find(unsigned int id) const {
    auto it = handlers_.find(id);
    return it == handlers_.end() ? nullptr : it->second;
}

bool MessageBus::destinationOf(unsigned int id, unsigned int& to) const {
    std::uint32_t slot = posts_.find(id);
    if (slot == noSlot) return false;
    to = posts_.at(slot).to;
    return true;
}

void MessageBus::forget(Handler* h) {
    for (auto it = handlers_.begin(); it != handlers_.end();)
        it = it->second == h ? handlers_.erase(it) : std::next(it);
    for (std::uint32_t slot : posts_.liveSlots())
        if (posts_.at(slot).poster == h) end(slot);
    dropIdleLimitTimer();
}

void MessageBus::dropAll() {
    for (std::uint32_t slot : posts_.liveSlots()) end(slot);
    dropIdleLimitTimer();
    queue_.clear();
    handlers_.clear();
}

}  // namespace kel::detail
