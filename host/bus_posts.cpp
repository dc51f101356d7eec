#include "host/bus_posts.h"

namespace kel::detail {

namespace {
// Room kept after a burst, so that steady work allocates nothing.
constexpr std::size_t keptSlots = 1024;
}  // namespace

std::size_t PostTable::position(unsigned int id) const {
    if (index_.empty()) return index_.size();
    for (std::size_t i = home(id);; i = (i + 1) & (index_.size() - 1)) {
        std::uint32_t entry = index_[i];
        if (entry == 0) return index_.size();
        if (slots_[entry - 1].id == id) return i;
    }
}

std::uint32_t PostTable::find(unsigned int id) const {
    std::size_t i = position(id);
    return i == index_.size() ? noSlot : index_[i] - 1;
}

std::uint32_t PostTable::add(unsigned int id) {
    // At most half full, so a search soon meets an empty entry.
    if (2 * (live_ + 1) > index_.size()) rebuildIndex(index_.empty() ? 64 : 2 * index_.size());
    std::uint32_t slot = firstFree_;
    if (slot != noSlot) {
        firstFree_ = slots_[slot].before;
    } else {
        slot = std::uint32_t(slots_.size());
        slots_.emplace_back();
    }
    slots_[slot].id = id;
    std::size_t i = home(id);
    while (index_[i] != 0) i = (i + 1) & (index_.size() - 1);
    index_[i] = slot + 1;
    ++live_;
    return slot;
}

void PostTable::erase(std::uint32_t slot) {
    std::size_t hole = position(slots_[slot].id);
    std::size_t mask = index_.size() - 1;
    // Entries after the hole that may sit in it move up, so that every
    // search still meets its entry before an empty one.
    for (std::size_t j = (hole + 1) & mask; index_[j] != 0; j = (j + 1) & mask) {
        std::size_t wanted = home(slots_[index_[j] - 1].id);
        if (((j - wanted) & mask) >= ((j - hole) & mask)) {
            index_[hole] = index_[j];
            hole = j;
        }
    }
    index_[hole] = 0;
    Post& p = slots_[slot];
    p.id = 0;
    p.before = firstFree_;
    firstFree_ = slot;
    --live_;
}

std::vector<std::uint32_t> PostTable::liveSlots() const {
    std::vector<std::uint32_t> out;
    out.reserve(live_);
    for (std::uint32_t entry : index_)
        if (entry != 0) out.push_back(entry - 1);
    return out;
}

void PostTable::rebuildIndex(std::size_t size) {
    std::vector<std::uint32_t> old(size, 0);
    old.swap(index_);
    std::size_t mask = size - 1;
    for (std::uint32_t entry : old) {
        if (entry == 0) continue;
        std::size_t i = home(slots_[entry - 1].id);
        while (index_[i] != 0) i = (i + 1) & mask;
        index_[i] = entry;
    }
}

void PostTable::releaseBurstMemory() {
    if (index_.size() > keptSlots && 8 * live_ < index_.size()) {
        std::size_t size = 64;
        while (size < 2 * live_) size *= 2;
        rebuildIndex(size);
    }
    if (live_ == 0 && slots_.size() > keptSlots) {
        std::vector<Post>().swap(slots_);
        firstFree_ = noSlot;
    }
}

}  // namespace kel::detail
