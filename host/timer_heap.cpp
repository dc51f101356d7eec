#include "host/detail/timer_heap.h"

#include <algorithm>
#include <functional>

#include "host/detail/spare_capacity.h"

namespace kel {

Timer* TimerHeap::add(void* ctx, ThinRunner::TimerCallback cb, std::uint64_t due,
                      std::uint64_t pass) {
    while (firstWithFree_ < chunks_.size() && chunks_[firstWithFree_]->freeCount == 0)
        ++firstWithFree_;
    Chunk& c = firstWithFree_ < chunks_.size() ? *chunks_[firstWithFree_] : grow();
    Timer* t = c.free;
    if (t)
        c.free = static_cast<Timer*>(t->ctx);
    else
        t = &c.nodes[c.untouched++];
    --c.freeCount;
    ++live_;
    t->due = due;
    t->seq = nextSeq_++;
    t->pass = pass;
    t->ctx = ctx;
    t->cb = cb;
    relink(t);
    return t;
}

void TimerHeap::relink(Timer* t) {
    t->state = Timer::State::Pending;
    t->index = std::uint32_t(heap_.size());
    heap_.push_back(t);
    siftUp(t->index);
}

void TimerHeap::unlink(Timer* t) {
    std::size_t i = t->index;
    Timer* last = heap_.back();
    heap_.pop_back();
    if (last != t) {
        place(last, i);
        siftUp(i);
        siftDown(last->index);
    }
    releaseSpare(heap_);
}

Timer* TimerHeap::pop() {
    Timer* t = heap_.front();
    unlink(t);
    return t;
}

void TimerHeap::recycle(Timer* t) {
    t->state = Timer::State::Free;
    std::size_t i = chunkIndex(t);
    firstWithFree_ = std::min(firstWithFree_, i);
    Chunk& c = *chunks_[i];
    t->ctx = c.free;
    c.free = t;
    ++c.freeCount;
    --live_;
    if (c.freeCount == c.size && live_ < capacity_ / 4) releaseIdleChunks();
}

bool TimerHeap::startsAfter(const Timer* t, const std::unique_ptr<Chunk>& c) {
    return std::less<const Timer*>()(t, c->nodes.get());
}

TimerHeap::Chunk& TimerHeap::grow() {
    auto c = std::make_unique<Chunk>();
    c->size = chunks_.empty() ? 64 : live_ / 2 + 64;
    // Left uninitialised: a node's memory is touched when it is first used.
    c->nodes.reset(new Timer[c->size]);
    c->untouched = 0;
    c->freeCount = c->size;
    c->free = nullptr;
    capacity_ += c->size;
    auto at = std::upper_bound(chunks_.begin(), chunks_.end(), c->nodes.get(), startsAfter);
    firstWithFree_ = std::size_t(at - chunks_.begin());
    return **chunks_.insert(at, std::move(c));
}

std::size_t TimerHeap::chunkIndex(const Timer* t) const {
    auto after = std::upper_bound(chunks_.begin(), chunks_.end(), t, startsAfter);
    return std::size_t(after - chunks_.begin()) - 1;
}

// Releases chunks with no node in use, largest first: while what stays
// holds twice the live nodes and a first chunk's worth, and any chunk
// larger than that, which a smaller one replaces when needed. A pool that
// shrank and grows again does not build and release a chunk at every turn,
// and the usual pool, one first chunk, is left alone without a look.
void TimerHeap::releaseIdleChunks() {
    if (chunks_.size() == 1 && chunks_[0]->size <= 64) return;
    const std::size_t enough = 2 * live_ + 64;
    for (;;) {
        auto largest = chunks_.end();
        for (auto it = chunks_.begin(); it != chunks_.end(); ++it) {
            const Chunk& c = **it;
            bool releasable =
                c.freeCount == c.size && (capacity_ - c.size >= enough || c.size > enough);
            if (releasable && (largest == chunks_.end() || c.size > (*largest)->size)) largest = it;
        }
        if (largest == chunks_.end()) break;
        capacity_ -= (*largest)->size;
        chunks_.erase(largest);
    }
    firstWithFree_ = 0;
}

void TimerHeap::place(Timer* t, std::size_t i) {
    heap_[i] = t;
    t->index = std::uint32_t(i);
}

void TimerHeap::siftUp(std::size_t i) {
    Timer* t = heap_[i];
    while (i > 0) {
        std::size_t parent = (i - 1) / 2;
        if (!before(t, heap_[parent])) break;
        place(heap_[parent], i);
        i = parent;
    }
    place(t, i);
}

void TimerHeap::siftDown(std::size_t i) {
    Timer* t = heap_[i];
    std::size_t n = heap_.size();
    for (;;) {
        std::size_t child = 2 * i + 1;
        if (child >= n) break;
        if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
        if (!before(heap_[child], t)) break;
        place(heap_[child], i);
        i = child;
    }
    place(t, i);
}

}  // namespace kel
