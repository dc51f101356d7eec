/*
 * Stores posts in numbered slots and finds them by id through a hash index with linear probing. An
 * index entry holds the slot number plus one, so that 0 can mean empty, and each post records the
 * position of its entry. Rebuilding the index moves entries but never posts, so a slot number
 * stays good for the life of its post. A reference to a post is weaker: add may grow the slot
 * vector and invalidate it.
 */
#include "host/detail/bus_posts.h"

#include <cstdlib>

#include "host/detail/spare_capacity.h"

namespace kel::detail {

std::uint32_t PostTable::find(unsigned int id) const {
    if (bits_ == 0) return noSlot;
    // Ends even for an unknown id, because add keeps at least half the entries empty.
    for (std::size_t i = home(id);; i = (i + 1) & mask()) {
        std::uint32_t entry = index_[i];
        if (entry == 0) return noSlot;
        if (slots_[entry - 1].id == id) return entry - 1;
    }
}

void PostTable::place(std::uint32_t slot) {
    std::size_t i = home(slots_[slot].id);
    while (index_[i] != 0) i = (i + 1) & mask();
    index_[i] = slot + 1;
    slots_[slot].entry = std::uint32_t(i);
}

// With 64 entries, the 33rd live post doubles the index to 128, since 2 * 33 exceeds 64.
std::uint32_t PostTable::add(unsigned int id) {
    // At most half full, so a search soon meets an empty entry.
    if (2 * (live_ + 1) > indexSize()) rebuildIndex(bits_ ? bits_ + 1 : 6);
    std::uint32_t slot = firstFree_;
    if (slot != noSlot) {
        firstFree_ = slots_[slot].before;
    } else {
        slot = std::uint32_t(slots_.size());
        slots_.emplace_back();
    }
    slots_[slot].id = id;
    place(slot);
    ++live_;
    return slot;
}

void PostTable::erase(std::uint32_t slot) {
    std::size_t hole = slots_[slot].entry;
    // Entries after the hole that may sit in it move up, so that every
    // search still meets its entry before an empty one.
    for (std::size_t j = (hole + 1) & mask(); index_[j] != 0; j = (j + 1) & mask()) {
        std::uint32_t moving = index_[j] - 1;
        std::size_t wanted = home(slots_[moving].id);
        // Distances are taken modulo the index size. With the hole at 5 and an entry at 6, one
        // whose home is 5 moves (1 >= 1), while one whose home is 6 stays (0 < 1), as a search for
        // it starts after the hole.
        if (((j - wanted) & mask()) >= ((j - hole) & mask())) {
            index_[hole] = moving + 1;
            slots_[moving].entry = std::uint32_t(hole);
            hole = j;
        }
    }
    index_[hole] = 0;
    Post& p = slots_[slot];
    p.id = 0;
    // A free slot reuses before as its free-list link, so a post must leave its limit list before
    // it is erased.
    p.before = firstFree_;
    firstFree_ = slot;
    --live_;
}

// Returns a copy in index order, not by age, so callers can erase posts while walking it.
std::vector<std::uint32_t> PostTable::liveSlots() const {
    std::vector<std::uint32_t> out;
    out.reserve(live_);
    for (std::size_t i = 0; i != indexSize(); ++i)
        if (index_[i] != 0) out.push_back(index_[i] - 1);
    return out;
}

void PostTable::rebuildIndex(unsigned int bits) {
    // Slot numbers are 32 bits, so 2^31 entries hold every post there can be.
    if (bits > 31) std::abort();
    // Collected first, because the next line discards the index it is read from.
    std::vector<std::uint32_t> live = liveSlots();
    index_.reset(new std::uint32_t[std::size_t(1) << bits]());
    bits_ = bits;
    for (std::uint32_t slot : live) place(slot);
}

void PostTable::releaseBurstMemory() {
    // 100 live posts in an index above keptAfterBurst and 800 entries shrink it to 256, the first
    // power of two from 64 up that holds 200.
    if (indexSize() > keptAfterBurst && 8 * live_ < indexSize()) {
        unsigned int bits = 6;
        while ((std::size_t(1) << bits) < 2 * live_) ++bits;
        rebuildIndex(bits);
    }
    // Slots can be freed only when no post is live, since live posts are known by their slot
    // numbers.
    if (live_ == 0 && slots_.size() > keptAfterBurst) {
        std::vector<Post>().swap(slots_);
        firstFree_ = noSlot;
    }
}

}  // namespace kel::detail
