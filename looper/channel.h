#pragma once
// A bounded first-in first-out queue of values between fibers of one
// thread. send waits while the channel is full, receive while it is empty;
// both block only the calling fiber and are ended by interrupts and by
// close. Waiting senders and receivers are served first come, first
// served, and a value is handed to the fiber it goes to before that fiber
// wakes: a value is received exactly once, and one sent to a receiver that
// an interrupt reached just after is still received (the interrupt stays
// pending). Values are moved, never copied; the channel owns those it
// buffers and destroys them with itself.
//
// Checked errors: a capacity of 0, destroying a channel that fibers wait
// on, calls from a thread other than the fibers' own.
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "fiber/detail/check.h"
#include "fiber/detail/owner_thread.h"
#include "fiber/detail/wait_queue.h"
#include "fiber/fiber.h"
#include "looper/detail/rounded_limit.h"

namespace fiber {

template <class T>
class Channel {
public:
    // Buffers up to capacity values; their slots are allocated here, once.
    explicit Channel(std::size_t capacity) : slots_(capacity) {
        if (!capacity) misuse("fiber::Channel made with a capacity of 0");
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() {
        if (!senders_.empty() || !receivers_.empty())
            misuse("fiber::Channel destroyed while fibers wait on it");
    }

    // Sends value, waiting while the channel is full. False when the
    // channel is closed or an interrupt ended the wait: value is dropped.
    bool send(T value) noexcept {
        checkOwnerThread("fiber::Channel::send");
        if (closed_) return false;
        if (offer(value)) return true;
        SendNode me(this, value);
        senders_.push(&me);
        Fiber::current->waitOn(&me);
        return senders_.finishWait(&me);
    }
    // Sends value if that needs no wait; value is moved from only on success.
    bool trySend(T& value) noexcept {
        checkOwnerThread("fiber::Channel::trySend");
        return !closed_ && offer(value);
    }
    // The oldest value, waiting while there is none. Empty when the channel
    // is closed and drained, or an interrupt ended the wait.
    std::optional<T> receive() noexcept { return receiveWithin(0); }
    // The oldest value if one is there; never waits.
    std::optional<T> tryReceive() noexcept {
        checkOwnerThread("fiber::Channel::tryReceive");
        return take();
    }
    // receive with a limit of ms milliseconds (0: none), rounded up to the
    // host's tick; empty at the limit too.
    std::optional<T> receiveFor(unsigned int ms) noexcept { return receiveWithin(ms); }

    // Refuses further values and wakes every waiter: waiting senders fail,
    // waiting receivers get nothing; what is buffered can still be received.
    void close() noexcept {
        checkOwnerThread("fiber::Channel::close");
        closed_ = true;
        senders_.closeAll();
        receivers_.closeAll();
    }

    bool closed() const { return closed_; }
    // Values buffered now.
    std::size_t size() const { return count_; }
    std::size_t capacity() const { return slots_.size(); }

private:
    struct SendNode : WaitNode {
        SendNode(const Channel* c, T& v) : WaitNode("fiber::Channel (send)", c), value(v) {}
        T& value;
    };
    struct ReceiveNode : WaitNode {
        explicit ReceiveNode(const Channel* c) : WaitNode("fiber::Channel (receive)", c) {}
        std::optional<T> value;
    };

    // Hands value to the longest waiting receiver, else buffers it if
    // there is room; false when neither.
    bool offer(T& value) {
        if (auto* receiver = static_cast<ReceiveNode*>(receivers_.popWaiting())) {
            receiver->value.emplace(std::move(value));
            WaitQueue::settle(receiver, WaitNode::Outcome::granted);
            return true;
        }
        if (count_ == slots_.size()) return false;
        buffer(std::move(value));
        return true;
    }

    // Puts value behind the buffered ones; there is room for it.
    void buffer(T&& value) {
        slots_[(first_ + count_) % slots_.size()].emplace(std::move(value));
        ++count_;
    }

    // The oldest buffered value, its slot refilled from the longest waiting sender.
    std::optional<T> take() {
        if (!count_) return std::nullopt;
        std::optional<T>& slot = slots_[first_];
        std::optional<T> value(std::move(slot));
        slot.reset();
        first_ = (first_ + 1) % slots_.size();
        --count_;
        if (auto* sender = static_cast<SendNode*>(senders_.popWaiting())) {
            buffer(std::move(sender->value));
            WaitQueue::settle(sender, WaitNode::Outcome::granted);
        }
        return value;
    }

    std::optional<T> receiveWithin(unsigned int ms) {
        checkOwnerThread("fiber::Channel::receive");
        if (count_ || closed_) return take();
        ReceiveNode me(this);
        receivers_.push(&me);
        RoundedLimit limit(ms);
        limit.wait(&me);
        receivers_.finishWait(&me);
        return std::move(me.value);
    }

    std::vector<std::optional<T>> slots_;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
    bool closed_ = false;
    WaitQueue senders_;    // wait only while the buffer is full
    WaitQueue receivers_;  // wait only while it is empty
};

}  // namespace fiber
