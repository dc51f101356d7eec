/*
 * Maps, releases and measures fiber stacks, each with an inaccessible guard page just below its
 * usable bytes. map returns the address above the guard, and unmap and resident take that address
 * back with the same size. That size must be a whole number of pages, as usableSize makes it.
 */
#include "fiber/detail/stack.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace fiber::stack {

std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// With 4096-byte pages, 4096 stays 4096 and 4097 becomes 8192; 0 comes back for a request of 0 or
// one too large.
std::size_t usableSize(std::uint32_t request) {
    std::uint64_t page = pageSize();
    std::uint64_t rounded = (request + page - 1) / page * page;
    // The size must fit the fiber's field, and the guard page the address space.
    if (rounded > UINT32_MAX || rounded + page > SIZE_MAX) return 0;
    return static_cast<std::size_t>(rounded);
}

void* map(std::size_t size) {
    std::size_t page = pageSize();
    void* mapping = mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    if (mprotect(mapping, page, PROT_NONE) != 0) {
        // munmap may overwrite errno, and the caller is to see why mprotect failed.
        int error = errno;
        munmap(mapping, size + page);
        errno = error;
        return nullptr;
    }
    return static_cast<char*>(mapping) + page;
}

void unmap(void* bottom, std::size_t size) {
    std::size_t page = pageSize();
    munmap(static_cast<char*>(bottom) - page, size + page);
}

std::size_t resident(const void* bottom, std::size_t size) {
    std::size_t page = pageSize();
    auto* at = static_cast<char*>(const_cast<void*>(bottom));
    std::size_t pages = 0;
    // A small vector on the caller's stack, however large the stack measured.
    unsigned char vector[256];
    for (std::size_t left = size / page; left > 0;) {
        std::size_t chunk = left < sizeof vector ? left : sizeof vector;
        // One byte per page, low bit set when resident: 600 pages take calls of 256, 256 and 88.
        if (mincore(at, chunk * page, vector) != 0) return 0;
        for (std::size_t i = 0; i < chunk; ++i) pages += vector[i] & 1;
        at += chunk * page;
        left -= chunk;
    }
    return pages * page;
}

}  // namespace fiber::stack
