#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/kel.h"

namespace kel::detail {

constexpr std::uint32_t noSlot = 0xFFFFFFFFu;

// A post awaiting its reply. Posts live in slots that are reused, so in
// steady state posting allocates nothing; a slot's index stays its own
// while the post lives, and posts with the same time limit are linked
// through their slots in the order they were made.
struct Post {
    unsigned int id;  // 0: the slot is free
    unsigned int to;  // the request's destination
    Handler* poster;
    void* ctx;
    Handler::ReplyCallback cb;
    std::uint64_t due;     // when the time limit passes (runner clock), if limited
    std::uint32_t limit;   // its list among the bus's limits; noSlot: none, or answered
    std::uint32_t before;  // neighbours in that list; the next free slot while free
    std::uint32_t after;
    std::uint32_t entry;  // its place in the table's index
    bool answered;        // its reply is queued
    bool extra;           // its extra message is in the bus's extras
};

// The pending posts by id: slots, and an open-addressed index from id to
// slot, at most half full, with linear probing.
class PostTable {
public:
    std::size_t size() const { return live_; }
    // The slot of post id, or noSlot.
    std::uint32_t find(unsigned int id) const;
    // Post id (not 0) is in slot.
    bool holds(std::uint32_t slot, unsigned int id) const {
        return slot < slots_.size() && slots_[slot].id == id;
    }
    Post& at(std::uint32_t slot) { return slots_[slot]; }
    const Post& at(std::uint32_t slot) const { return slots_[slot]; }
    // A free slot holding post id (not pending), other fields to be set.
    // Slots may move: a Post& taken before does not survive this call.
    std::uint32_t add(unsigned int id);
    void erase(std::uint32_t slot);
    // Slots of every pending post, for sweeps that erase.
    std::vector<std::uint32_t> liveSlots() const;
    // Gives back the room a burst left once it is mostly unused.
    void releaseBurstMemory();

private:
    std::size_t indexSize() const { return bits_ ? std::size_t(1) << bits_ : 0; }
    std::size_t mask() const { return indexSize() - 1; }
    // Fibonacci hashing: ids that count up would otherwise fill one long
    // run of the index, which every erase would scan.
    std::size_t home(unsigned int id) const {
        return std::uint32_t(id * 2654435769u) >> (32 - bits_);
    }
    void place(std::uint32_t slot);
    void rebuildIndex(unsigned int bits);

    std::vector<Post> slots_;
    std::uint32_t firstFree_ = noSlot;
    std::unique_ptr<std::uint32_t[]> index_;  // slot + 1, or 0
    unsigned int bits_ = 0;                   // the index has 2^bits_ entries; 0: none
    std::size_t live_ = 0;
};

}  // namespace kel::detail
