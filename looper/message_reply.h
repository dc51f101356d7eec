#pragma once
#include <cstdint>

#include "fiber/signal.h"
#include "host/kel.h"

namespace fiber {

// A wait object for the reply to one message: built, it posts the message
// through the process's looper; it fires when the reply comes. Destroying
// it cancels a post still pending.
class MessageReplyEvent : public Signal {
public:
    std::uint32_t id;     // the pending post; all ones when none is pending
    kel::message answer;  // the reply; empty until it comes

    // Posts m (by reference: it stays the caller's) with the post's time
    // limit ms, passed to the host unchanged. Does not wait.
    MessageReplyEvent(kel::message& m, unsigned int ms) noexcept;
    ~MessageReplyEvent() override;

    // The post's callback: keeps the reply and wakes every sleeper.
    void reply(const kel::message& received, const kel::message& extra) noexcept;
};

// Posts m and waits, blocking only the calling fiber, at most ms
// milliseconds (0: no limit of its own; the post then has a limit of 6000).
// Returns the reply; errorMsg(0x00FE000D, "") when the time ran out; an
// empty message when an interrupt ended the wait. Not for the loop's fiber.
kel::message exchangeMessage(kel::message& m, unsigned int ms) noexcept;
// The same for a temporary, which is posted itself, and for a constant
// message, of which a copy is posted.
inline kel::message exchangeMessage(kel::message&& m, unsigned int ms) {
    return exchangeMessage(m, ms);
}
inline kel::message exchangeMessage(const kel::message& m, unsigned int ms) {
    kel::message copy(m);
    return exchangeMessage(copy, ms);
}

}  // namespace fiber
