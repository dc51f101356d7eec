#pragma once
#include <cstdint>
#include <unordered_map>

#include "host/detail/bus_limits.h"
#include "host/detail/bus_posts.h"
#include "host/detail/message_phase.h"
#include "host/kel.h"

namespace kel::detail {

// The in-process message bus of a Looper: the queue (its MessagePhase's),
// the handlers by id and the posts awaiting replies. The runner sees it only
// as its message phase.
class MessageBus final : public MessagePhase {
public:
    using ReplyCallback = Handler::ReplyCallback;

    MessageBus(Looper* self, unsigned int id, unsigned int maxPerPass);

    bool dispatch() override;

    unsigned int post(Handler* poster, const message& m, void* ctx, ReplyCallback cb,
                      const message& extra, unsigned int ms);
    void cancel(unsigned int id);
    // Queues reply as the answer to request, if its post still awaits one.
    void answer(const message& request, const message& reply);
    // The handler whose post reply answers, or null when the post has ended.
    Handler* posterOf(const message& reply) const;
    // Runs the callback of the post reply answers and ends the post.
    void complete(const message& reply);
    void send(const message& m);
    // Drops h's registrations and posts.
    void forget(Handler* h);
    void dropAll();

    Looper* self;
    unsigned int ownId;
    unsigned int maxPerPass;
    std::unordered_map<unsigned int, Handler*> handlers;
    PostTable posts;

private:
    // The slot of the post m was marked with, or noSlot once it has ended.
    std::uint32_t slotOf(const message& m) const;
    void answerPost(std::uint32_t slot, const message& reply);
    void end(std::uint32_t slot);
    // The runner timer stands for the earliest limit only; it is moved
    // when an earlier one comes. Posts that end leave it to fire early,
    // until a phase or a cancel leaves no limit pending: then it goes, so
    // an idle runner has no timer of the bus.
    void armLimitTimer(std::uint64_t due, std::uint64_t now);
    void dropIdleLimitTimer();
    // Once a phase: the limits of the posts made since begin to count.
    void stampLimits();
    static void limitsPassed(void* bus);

    PostLimits limits_;
    // The extra messages of posts that have one, by slot: most have none.
    std::unordered_map<std::uint32_t, message> extras_;
    TimerPtr limitTimer_ = nullptr;
    unsigned int nextId_ = 1;
    bool idsWrapped_ = false;
};

}  // namespace kel::detail
