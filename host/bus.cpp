#include "host/bus.h"

#include <algorithm>

namespace kel::detail {

MessageBus::MessageBus(Looper* self, unsigned int id, unsigned int maxPerPass)
    : self(self), ownId(id), maxPerPass(maxPerPass) {}

bool MessageBus::dispatch() {
    std::size_t n = queued();
    if (n == 0) return false;
    if (maxPerPass != 0 && n > maxPerPass) n = maxPerPass;
    for (std::size_t i = 0; i < n; ++i) {
        message m = pop();
        self->dispatchMessage(m);
    }
    releaseBurstMemory();
    return n != 0;
}

unsigned int MessageBus::post(Handler* poster, const message& m, void* ctx, ReplyCallback cb,
                              const message& extra, unsigned int ms) {
    // Ids count up, skipping 0 (no post), all ones (no post either) and ids
    // still pending after a wrap.
    unsigned int id;
    do {
        id = nextId++;
    } while (id == 0 || id == Handler::noPost || posts.count(id) != 0);
    Post& p = posts.emplace(id, Post{this, id, m.to(), poster, ctx, cb, extra, nullptr, false})
                  .first->second;
    if (ms != 0) {
        // Round up: the error reply never comes before ms have passed.
        std::uint64_t ticks =
            (std::uint64_t(ms) + ThinRunner::msPerTick - 1) / ThinRunner::msPerTick;
        p.limit = self->addTimer(&p, &MessageBus::expired, unsigned(ticks));
    }
    message q = m;
    Envelope::mark(q, id, false);
    enqueue(std::move(q));
    return id;
}

void MessageBus::enqueue(message&& m) {
    push(std::move(m));
    queuedPeak = std::max(queuedPeak, queued());
}

void MessageBus::expired(void* ctx) {
    Post* p = static_cast<Post*>(ctx);
    p->limit = nullptr;
    // The same reply a fiber's exchangeMessage gives when its own limit
    // passes first, so the caller sees one time-out whichever wins.
    p->bus->answer(p->id, errorMsg(ErrTimeout, ""));
}

void MessageBus::cancel(unsigned int id) {
    auto it = posts.find(id);
    if (it == posts.end()) return;
    if (it->second.limit) self->removeTimer(it->second.limit);
    posts.erase(it);
}

void MessageBus::answer(unsigned int id, const message& reply) {
    auto it = posts.find(id);
    if (it == posts.end() || it->second.answered) return;
    Post& p = it->second;
    p.answered = true;
    if (p.limit) {
        self->removeTimer(p.limit);
        p.limit = nullptr;
    }
    message r = reply;
    Envelope::mark(r, id, true);
    enqueue(std::move(r));
}

void MessageBus::complete(const message& reply) {
    auto it = posts.find(reply.postId());
    if (it == posts.end()) return;
    // End the post first: the callback may post, cancel or destroy anything.
    void* ctx = it->second.ctx;
    ReplyCallback cb = it->second.cb;
    message extra = std::move(it->second.extra);
    if (it->second.limit) self->removeTimer(it->second.limit);
    posts.erase(it);
    cb(ctx, reply, extra);
}

void MessageBus::send(const message& m) {
    message q = m;
    Envelope::mark(q, 0, false);
    enqueue(std::move(q));
}

// After a burst: a deque keeps the index of its blocks, a hash map its
// buckets, however few elements remain.
void MessageBus::releaseBurstMemory() {
    constexpr std::size_t kept = 1024;
    if (queued() == 0 && queuedPeak > kept) {
        release();
        queuedPeak = 0;
    }
    if (posts.bucket_count() > kept && posts.size() < posts.bucket_count() / 8) posts.rehash(0);
}

void MessageBus::forget(Handler* h) {
    for (auto it = handlers.begin(); it != handlers.end();)
        it = it->second == h ? handlers.erase(it) : std::next(it);
    for (auto it = posts.begin(); it != posts.end();) {
        if (it->second.poster != h) {
            ++it;
            continue;
        }
        if (it->second.limit) self->removeTimer(it->second.limit);
        it = posts.erase(it);
    }
}

void MessageBus::dropAll() {
    for (auto& entry : posts)
        if (entry.second.limit) self->removeTimer(entry.second.limit);
    posts.clear();
    clear();
    handlers.clear();
}

}  // namespace kel::detail

namespace kel {

// The parts of Handler that use the bus.

Handler::~Handler() {
    Looper* looper = getLooper();
    if (looper && looper->bus_) looper->bus_->forget(this);
}

unsigned int Handler::postMessage(message& m, void* ctx, ReplyCallback cb, const message& extra,
                                  unsigned int ms) {
    Looper* looper = getLooper();
    if (!looper) return noPost;
    return looper->bus_->post(this, m, ctx, cb, extra, ms);
}

void Handler::cancelPost(unsigned int id) {
    if (Looper* looper = getLooper()) looper->bus_->cancel(id);
}

void Handler::reply(const message& request, const message& answer) {
    if (request.postId() == 0 || request.isReply()) return;
    if (Looper* looper = getLooper()) looper->bus_->answer(request.postId(), answer);
}

void Handler::handleReply(const message& m) {
    if (Looper* looper = getLooper()) looper->bus_->complete(m);
}

}  // namespace kel
