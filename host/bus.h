#pragma once
#include <deque>
#include <unordered_map>

#include "host/kel.h"
#include "host/message_phase.h"

namespace kel::detail {

// The in-process message bus of a Looper: the queue (its MessagePhase's),
// the handlers by id and the posts awaiting replies. The runner sees it only
// as its message phase.
class MessageBus final : public MessagePhase {
public:
    using ReplyCallback = Handler::ReplyCallback;

    struct Post {
        MessageBus* bus;
        unsigned int id;
        unsigned int to;  // the request's destination
        Handler* poster;
        void* ctx;
        ReplyCallback cb;
        message extra;
        TimerPtr limit;  // null once fired or without a limit
        bool answered;   // its reply is queued
    };

    MessageBus(Looper* self, unsigned int id, unsigned int maxPerPass);

    bool dispatch() override;

    unsigned int post(Handler* poster, const message& m, void* ctx, ReplyCallback cb,
                      const message& extra, unsigned int ms);
    void cancel(unsigned int id);
    // Queues answer as the reply of post id, if it still awaits one.
    void answer(unsigned int id, const message& reply);
    // Runs the callback of the post reply answers and ends the post.
    void complete(const message& reply);
    void send(const message& m);
    // Drops h's registrations and posts.
    void forget(Handler* h);
    void dropAll();

    static void expired(void* ctx);
    void enqueue(message&& m);
    void releaseBurstMemory();

    Looper* self;
    unsigned int ownId;
    unsigned int maxPerPass;
    std::size_t queuedPeak = 0;  // the most queued at once since the queue was last rebuilt
    std::unordered_map<unsigned int, Handler*> handlers;
    std::unordered_map<unsigned int, Post> posts;
    unsigned int nextId = 1;
};

}  // namespace kel::detail
