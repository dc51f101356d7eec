#pragma once
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "host/detail/bus_limits.h"
#include "host/detail/bus_posts.h"
#include "host/detail/message_phase.h"
#include "host/detail/message_ring.h"
#include "host/kel.h"

namespace kel::detail {

// The in-process message bus of a Looper: its queue, the handlers by id,
// the posts awaiting replies, and the routing of each message. The runner
// sees it only as its message phase; the looper's members of the same
// meaning forward to it.
class MessageBus final : public MessagePhase {
public:
    using ReplyCallback = Handler::ReplyCallback;

    // Registers looper under id.
    MessageBus(Looper* looper, unsigned int id, unsigned int maxPerPass);

    bool pending() const override { return queue_.size() != 0; }
    // Hands each message to the looper's dispatchMessage, the application's
    // hook, whose default body is route().
    bool dispatch() override;
    // A reply goes to its poster's handleReply; a request that filterMessage,
    // its destination and the destination's policy accept goes to that
    // handler's handle(), one refused is answered with an error reply.
    void route(const message& m);

    unsigned int post(Handler* poster, const message& m, void* ctx, ReplyCallback cb,
                      const message& extra, unsigned int ms);
    void cancel(unsigned int id);
    // Queues reply as the answer to request, if its post still awaits one.
    void answer(const message& request, const message& reply);
    // Runs the callback of the post reply answers and ends the post.
    void complete(const message& reply);
    void send(const message& m);

    // False (and no change) when id is taken.
    bool add(unsigned int id, Handler* h);
    void remove(unsigned int id);
    // Drops h's registrations and posts.
    void forget(Handler* h);
    void dropAll();

    Looper* looper() const { return looper_; }
    unsigned int ownId() const { return ownId_; }
    // The handler registered under id, or null.
    Handler* find(unsigned int id) const;
    std::size_t queued() const { return queue_.size(); }
    std::size_t pendingPosts() const { return posts_.size(); }
    // The destination of pending post id; false when id is not pending.
    bool destinationOf(unsigned int id, unsigned int& to) const;

private:
    // The slot of the post m was marked with, or noSlot once it has ended.
    std::uint32_t slotOf(const message& m) const;
    // The handler whose post reply answers, or null when the post has ended.
    Handler* posterOf(const message& reply) const;
    void answerPost(std::uint32_t slot, const message& reply);
    // Queues a copy of m with the routing marks of post postId in slot.
    void enqueue(const message& m, unsigned int postId, std::uint32_t slot, bool reply);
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

    Looper* looper_;
    unsigned int ownId_;
    unsigned int maxPerPass_;
    MessageRing queue_;
    std::unordered_map<unsigned int, Handler*> handlers_;
    PostTable posts_;
    PostLimits limits_;
    // The extra messages of posts that have one, by slot: most have none.
    std::unordered_map<std::uint32_t, message> extras_;
    TimerPtr limitTimer_ = nullptr;
    unsigned int nextId_ = 1;
    bool idsWrapped_ = false;
};

}  // namespace kel::detail
