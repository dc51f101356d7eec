#pragma once
#include <cstddef>
#include <utility>
#include <vector>

#include "host/message.h"

namespace kel::detail {

// The bus's queue: messages first in, first out, in one ring that grows by
// doubling. A slot keeps its message object, so in steady state a message
// is copied in and dispatched where it lies, without an allocation.
class MessageRing {
public:
    std::size_t size() const { return size_; }
    // A new last slot, for the caller to assign.
    message& pushSlot() {
        if (size_ == slots_.size() || (lent_ && &slots_[tail()] == lent_)) grow();
        ++size_;
        return slots_[(head_ + size_ - 1) & (slots_.size() - 1)];
    }
    // The first message, off the queue but left in its slot, so that it is
    // dispatched without a move: the slot stays as it is until giveBack(),
    // whatever is pushed meanwhile. One at a time.
    message& lendFront() {
        lent_ = &slots_[head_];
        head_ = (head_ + 1) & (slots_.size() - 1);
        --size_;
        return *lent_;
    }
    bool lent() const { return lent_ != nullptr; }
    void giveBack() {
        // A large message gives its memory back; a small one stays for the
        // next message to overwrite.
        if (Envelope::onHeap(*lent_)) *lent_ = message();
        lent_ = nullptr;
        if (!retired_.empty()) std::vector<message>().swap(retired_);
    }
    message pop() {
        message m = std::move(slots_[head_]);
        head_ = (head_ + 1) & (slots_.size() - 1);
        --size_;
        return m;
    }
    // Drops every queued message; the slots stay.
    void clear() {
        while (size_ != 0) pop();
    }
    // Gives the room of an empty ring back once it is larger than steady
    // work needs.
    void releaseIfLarge(std::size_t keptSlots) {
        if (size_ != 0 || slots_.size() <= keptSlots) return;
        std::vector<message>().swap(slots_);
        head_ = 0;
    }
    std::size_t capacity() const { return slots_.size(); }

private:
    std::size_t tail() const { return (head_ + size_) & (slots_.size() - 1); }
    void grow() {
        std::vector<message> larger(slots_.empty() ? 16 : 2 * slots_.size());
        for (std::size_t i = 0; i != size_; ++i)
            larger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
        slots_.swap(larger);
        // The lent message stays where it is until it is given back (after
        // the first growth it is no longer in slots_).
        if (lent_ && retired_.empty()) retired_.swap(larger);
        head_ = 0;
    }

    std::vector<message> slots_;  // a power of two of them, or none
    std::size_t head_ = 0;        // the first queued message's slot
    std::size_t size_ = 0;
    message* lent_ = nullptr;
    std::vector<message> retired_;  // the slots the lent message is in, after a growth
};

}  // namespace kel::detail
