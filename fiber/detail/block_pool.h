#pragma once
// Reuse of the small blocks that wait objects allocate on every wait
// (sleeper-list nodes, composites' member arrays, registry records), so that
// waiting in steady state allocates nothing. A freed block goes onto a free list of
// its size and is never given back to the heap: memory stays at its peak.
// One thread only, like the rest of the library. Under AddressSanitizer no
// block is reused, so a dangling pointer still meets freed memory.
#include <cstddef>
#include <new>

namespace fiber {

// Whether freed blocks are reused: false when the library was built with
// AddressSanitizer. Decided by the library's build, not by each file that
// includes this one, so that code built with other sanitizer flags than the
// library runs the same inline functions on the same pools.
extern const bool reuseFreedBlocks;

template <std::size_t Size>
class BlockPool {
public:
    static void* take() {
        if (Free* block = free_) {
            free_ = block->next;
            return block;
        }
        return fromHeap();
    }

    static void give(void* p) {
        if (!reuseFreedBlocks) {
            ::operator delete(p);
            return;
        }
        auto* block = static_cast<Free*>(p);
        block->next = free_;
        free_ = block;
    }

private:
    struct Free {
        Free* next;
    };
    // Out of line: the heap is reached only while the pool fills, and an
    // inlined call would make every take save registers for it.
    [[gnu::cold, gnu::noinline]] static void* fromHeap() {
        return ::operator new(Size < sizeof(Free) ? sizeof(Free) : Size);
    }
    // Constant-initialised: usable by static objects built before main.
    static inline Free* free_ = nullptr;
};

// An allocator for the small containers of wait objects: single nodes, and
// arrays of up to four elements, come from the pool of their size (arrays
// rounded up to 2 or 4 elements); anything larger from the heap.
template <class T>
struct PooledAllocator {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "over-aligned node");
    using value_type = T;

    PooledAllocator() = default;
    template <class U>
    PooledAllocator(const PooledAllocator<U>&) {}

    T* allocate(std::size_t n) {
        switch (n) {
        case 1: return static_cast<T*>(BlockPool<sizeof(T)>::take());
        case 2: return static_cast<T*>(BlockPool<2 * sizeof(T)>::take());
        case 3:
        case 4: return static_cast<T*>(BlockPool<4 * sizeof(T)>::take());
        default: return static_cast<T*>(::operator new(n * sizeof(T)));
        }
    }
    void deallocate(T* p, std::size_t n) {
        switch (n) {
        case 1: BlockPool<sizeof(T)>::give(p); break;
        case 2: BlockPool<2 * sizeof(T)>::give(p); break;
        case 3:
        case 4: BlockPool<4 * sizeof(T)>::give(p); break;
        default: ::operator delete(p);
        }
    }

    template <class U>
    bool operator==(const PooledAllocator<U>&) const {
        return true;
    }
    template <class U>
    bool operator!=(const PooledAllocator<U>&) const {
        return false;
    }
};

}  // namespace fiber
