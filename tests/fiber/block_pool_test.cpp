// A file built with other sanitizer flags than the library: here the macro
// fiber/detail/sanitizer.h sets under AddressSanitizer. The pools' inline code must
// still do what the library's own does.
#define FIBER_ADDRESS_SANITIZER 1

#include "fiber/detail/block_pool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

namespace {

int heapReleases = 0;

}  // namespace

// Counted, so that the test sees whether a block went back to the heap.
void* operator new(std::size_t size) {
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    if (p) ++heapReleases;
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    if (p) ++heapReleases;
    std::free(p);
}

namespace {

#ifdef FIBERLOOP_SANITIZE
constexpr bool libraryReusesBlocks = false;
#else
constexpr bool libraryReusesBlocks = true;
#endif

// A block size the library itself has no pool of.
using Pool = fiber::BlockPool<200>;

TEST(BlockPool, AFileWithOtherSanitizerFlagsReusesBlocksAsTheLibraryDoes) {
    void* block = Pool::take();
    int before = heapReleases;
    Pool::give(block);
    EXPECT_EQ(heapReleases - before, libraryReusesBlocks ? 0 : 1);
    if (libraryReusesBlocks) {
        EXPECT_EQ(Pool::take(), block);
        Pool::give(block);
    }
}

}  // namespace
