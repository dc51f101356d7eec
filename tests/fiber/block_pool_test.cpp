// A file built with other sanitizer flags than the library: here the macro
// fiber/detail/sanitizer.h sets under AddressSanitizer. The pools' inline code must
// still do what the library's own does.
#define FIBER_ADDRESS_SANITIZER 1

#include "fiber/detail/block_pool.h"

#include <gtest/gtest.h>

// Counted, so that the test sees whether a block went back to the heap.
#include "tests/support/counting_heap.h"

using testsupport::heapReleases;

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
    long long before = heapReleases();
    Pool::give(block);
    EXPECT_EQ(heapReleases() - before, libraryReusesBlocks ? 0 : 1);
    if (libraryReusesBlocks) {
        EXPECT_EQ(Pool::take(), block);
        Pool::give(block);
    }
}

}  // namespace
