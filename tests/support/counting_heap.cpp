/*
 * Counts each call of the replaced new, even one that then fails, and each delete of non-null
 * memory, around malloc and free.
 */
#include "tests/support/counting_heap.h"

#include <cstdlib>
#include <new>

namespace {

long long allocations = 0;
long long releases = 0;

}  // namespace

void* operator new(std::size_t size) {
    ++allocations;
    // malloc(0) may return null, so it asks for one byte.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    if (p) ++releases;
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace testsupport {

long long heapAllocations() { return allocations; }
long long heapReleases() { return releases; }

}  // namespace testsupport
