#include "bench/counting_heap.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Atomic for the peers that allocate on threads of their own.
std::atomic<long long> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace benchsupport {

long long heapAllocations() noexcept { return allocations.load(std::memory_order_relaxed); }

}  // namespace benchsupport
