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
// milliseconds (0: no limit of its own; the post then has the bus's limit
// of 6000 ms, after which the bus replies errorMsg(0x00FE000D, "")).
// Returns the reply; errorMsg(0x00FE000D, "") when the time ran out; an
// empty message when an interrupt ended the wait, which a handler may also
// reply: use the form with ExchangeEnd below to tell them apart. Not for
// the loop's fiber.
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

// How an exchange ended. timedOut is also the bus's own time-out reply
// (errorMsg(0x00FE000D, ...)), which the post's limit brings.
enum class ExchangeEnd { replied, timedOut, interrupted };
// The exchange above, which also says in *how (unless how is null) how it
// ended; the message returned is the same. A negative ms, like 0, is no
// limit of its own.
kel::message exchangeMessage(kel::message& m, int ms, ExchangeEnd* how) noexcept;
inline kel::message exchangeMessage(kel::message&& m, int ms, ExchangeEnd* how) noexcept {
    return exchangeMessage(m, ms, how);
}
inline kel::message exchangeMessage(const kel::message& m, int ms, ExchangeEnd* how) noexcept {
    kel::message copy(m);
    return exchangeMessage(copy, ms, how);
}

}  // namespace fiber
