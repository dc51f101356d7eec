#include "host/timer_heap.h"

namespace kel {

Timer* TimerHeap::add(void* ctx, ThinRunner::TimerCallback cb, std::uint64_t due,
                      std::uint64_t pass) {
    if (free_.empty()) {
        std::size_t n = chunks_.empty() ? 64 : heap_.size() / 2 + 64;
        chunks_.emplace_back(new Timer[n]);
        for (std::size_t i = n; i-- > 0;) free_.push_back(&chunks_.back()[i]);
    }
    Timer* t = free_.back();
    free_.pop_back();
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
    heap_.push_back(t);
    t->index = std::uint32_t(heap_.size() - 1);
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
}

Timer* TimerHeap::pop() {
    Timer* t = heap_.front();
    unlink(t);
    return t;
}

void TimerHeap::recycle(Timer* t) {
    t->state = Timer::State::Free;
    free_.push_back(t);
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
