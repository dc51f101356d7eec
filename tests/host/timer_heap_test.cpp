#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "host/detail/timer_heap.h"

namespace {

void noop(void*) {}

// Random adds, removals and pops against an ordered map: the heap must
// always give back the earliest (due, add order) timer.
TEST(TimerHeap, MatchesAnOrderedModelUnderRandomOperations) {
    kel::TimerHeap heap;
    std::map<std::pair<std::uint64_t, std::uint64_t>, kel::Timer*> model;
    std::vector<kel::Timer*> live;
    std::mt19937 rng(7);
    std::uint64_t order = 0;
    for (int step = 0; step < 20000; ++step) {
        unsigned op = rng() % 4;
        if (op <= 1 || live.empty()) {
            std::uint64_t due = rng() % 50;  // many equal due times
            kel::Timer* t = heap.add(nullptr, noop, due, 0);
            model[{due, order++}] = t;
            live.push_back(t);
        } else if (op == 2) {
            std::size_t i = rng() % live.size();
            kel::Timer* t = live[i];
            for (auto it = model.begin(); it != model.end(); ++it)
                if (it->second == t) {
                    model.erase(it);
                    break;
                }
            live.erase(live.begin() + std::ptrdiff_t(i));
            heap.unlink(t);
            heap.recycle(t);
        } else {
            ASSERT_EQ(heap.top(), model.begin()->second);
            kel::Timer* t = heap.pop();
            model.erase(model.begin());
            live.erase(std::find(live.begin(), live.end(), t));
            heap.recycle(t);
        }
        ASSERT_EQ(heap.size(), model.size());
    }
}

TEST(TimerHeap, RecyclesNodes) {
    kel::TimerHeap heap;
    kel::Timer* a = heap.add(nullptr, noop, 1, 0);
    heap.unlink(a);
    heap.recycle(a);
    EXPECT_EQ(heap.add(nullptr, noop, 2, 0), a);
}

}  // namespace

// After a burst the pool shrinks back, and a node still in use, in the
// chunk the pool keeps, is untouched.
TEST(TimerHeap, ABurstsChunksAreReleasedOnceIdleAndLiveNodesStay) {
    kel::TimerHeap heap;
    int mark = 0;
    kel::Timer* kept = heap.add(&mark, noop, 0, 0);
    std::vector<kel::Timer*> burst;
    for (int i = 0; i < 100000; ++i) burst.push_back(heap.add(nullptr, noop, 1 + i, 0));
    std::size_t peak = heap.capacity();
    for (kel::Timer* t : burst) {
        heap.unlink(t);
        heap.recycle(t);
    }
    EXPECT_GE(peak, 100001u);
    EXPECT_LE(heap.capacity(), 64u) << "only the first chunk stays";
    ASSERT_EQ(heap.top(), kept);
    EXPECT_EQ(kept->ctx, &mark);
    EXPECT_EQ(heap.pop(), kept);
    heap.recycle(kept);
    for (int round = 0; round < 3; ++round) {  // a small load afterwards reuses that chunk
        kel::Timer* t = heap.add(nullptr, noop, 5, 0);
        EXPECT_LE(heap.capacity(), 64u);
        heap.unlink(t);
        heap.recycle(t);
    }
}
