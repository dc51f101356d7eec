#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "host/kel.h"

namespace kel {

// A one-shot timer; its address is the TimerPtr handle. Nodes live in
// chunks owned by the heap and are recycled, so adding allocates only when
// the pool is empty; a chunk whose nodes are all free again is released
// once the pool is mostly idle, so a burst's memory comes back.
struct Timer {
    enum class State : unsigned char { Free, Pending, Ready, Firing, Cancelled };
    std::uint64_t due;   // nanoseconds of the runner's clock (host/detail/clock.h)
    std::uint64_t seq;   // add order: breaks ties between equal due times
    std::uint64_t pass;  // the pass it was added in; it fires only in a later one
    void* ctx;           // while Free: the next free node of its chunk
    ThinRunner::TimerCallback cb;
    std::uint32_t index;  // position in the heap while Pending
    State state;
};

// Binary min-heap of pending timers ordered by (due, seq): timers due at the
// same time come out in the order they were added. The index kept in each
// node makes removal O(log n).
class TimerHeap {
public:
    // A Pending node for cb(ctx), due at due, already in the heap.
    Timer* add(void* ctx, ThinRunner::TimerCallback cb, std::uint64_t due, std::uint64_t pass);
    // Takes a Pending node out of the heap; it stays allocated.
    void unlink(Timer* t);
    // Puts a node taken out by pop() back, keeping its seq.
    void relink(Timer* t);
    Timer* top() const { return heap_.empty() ? nullptr : heap_.front(); }
    // Takes the earliest node out of the heap.
    Timer* pop();
    // Returns a node to the pool.
    void recycle(Timer* t);
    std::size_t size() const { return heap_.size(); }
    // Nodes allocated, free ones included.
    std::size_t capacity() const { return capacity_; }

private:
    static bool before(const Timer* a, const Timer* b) {
        return a->due != b->due ? a->due < b->due : a->seq < b->seq;
    }
    void place(Timer* t, std::size_t i);
    void siftUp(std::size_t i);
    void siftDown(std::size_t i);

    struct Chunk {
        std::unique_ptr<Timer[]> nodes;
        std::size_t size;
        std::size_t untouched;  // nodes from here on were never handed out
        std::size_t freeCount;  // the untouched ones and those on the list
        Timer* free;            // recycled nodes, linked through ctx
    };
    static bool startsAfter(const Timer* t, const std::unique_ptr<Chunk>& c);
    Chunk& grow();
    std::size_t chunkIndex(const Timer* t) const;
    void releaseIdleChunks();

    std::vector<Timer*> heap_;
    // By address; new nodes come from the lowest chunk with a free one, so
    // the others drain and can be released.
    std::vector<std::unique_ptr<Chunk>> chunks_;
    std::size_t firstWithFree_ = 0;  // no chunk before it has a free node
    std::size_t capacity_ = 0;
    std::size_t live_ = 0;  // nodes not free
    std::uint64_t nextSeq_ = 0;
};

}  // namespace kel
