#include "looper/message_reply.h"

#include <utility>

#include "fiber/describe.h"
#include "looper/timer_event.h"

namespace fiber {

namespace {

constexpr std::uint32_t noPost = 0xFFFFFFFFu;
constexpr unsigned int defaultPostLimit = 6000;
constexpr unsigned int timeoutCode = 0x00FE000D;

void replyArrived(void* event, const kel::message& answer, const kel::message& extra) {
    static_cast<MessageReplyEvent*>(event)->reply(answer, extra);
}

bool describeReply(const Sync* s, DumpLine& out) {
    auto* event = dynamic_cast<const MessageReplyEvent*>(s);
    if (!event) return false;
    if (event->id == noPost) return out.text("reply already answered"), true;
    out.text("reply to post ").number(event->id);
    kel::Looper* looper = kel::getLooper();
    unsigned int to = 0;
    if (looper && looper->postDestination(event->id, to)) out.text(" sent to ").number(to);
    return true;
}

[[maybe_unused]] const bool described = addSyncDescriber(describeReply);

}  // namespace

MessageReplyEvent::MessageReplyEvent(kel::message& m, unsigned int ms) noexcept : id(noPost) {
    kel::message extra;
    id = kel::getLooper()->postMessage(m, this, replyArrived, extra, ms);
}

MessageReplyEvent::~MessageReplyEvent() {
    if (id != noPost) kel::getLooper()->cancelPost(id);
}

void MessageReplyEvent::reply(const kel::message& received, const kel::message&) noexcept {
    answer = received;
    // Cleared before the wake, so that destroying the event afterwards does not cancel a post
    // already answered.
    id = noPost;
    wakeupAll();
}

namespace {

// how: where to say how the exchange ended; null when nobody asks, which
// spares the look at the answer.
kel::message exchange(kel::message& m, unsigned int ms, ExchangeEnd* how) {
    MessageReplyEvent event(m, ms ? ms : defaultPostLimit);
    // A post the bus refused never gets its reply; the reply ends the post.
    bool posted = event.id != noPost;
    if (!waitFor(&event, ms)) {
        if (how) *how = ExchangeEnd::timedOut;
        return kel::errorMsg(timeoutCode, "");
    }
    if (!how) return std::move(event.answer);
    // The wait returns the event also when an interrupt ended it.
    if (!posted || event.id != noPost)
        *how = ExchangeEnd::interrupted;
    else if (event.answer.isError() && event.answer.errorCode() == timeoutCode)
        *how = ExchangeEnd::timedOut;
    else
        *how = ExchangeEnd::replied;
    return std::move(event.answer);
}

}  // namespace

kel::message exchangeMessage(kel::message& m, unsigned int ms) noexcept {
    return exchange(m, ms, nullptr);
}

kel::message exchangeMessage(kel::message& m, int ms, ExchangeEnd* how) noexcept {
    return exchange(m, limitInMs(ms), how);
}

}  // namespace fiber
