#pragma once
// Fiber stack mappings: private, anonymous and not reserved, readable and
// writable but never executable, with one inaccessible guard page below the
// usable range so that an overflow faults instead of running into the
// neighbouring mapping.
#include <cstddef>
#include <cstdint>

namespace fiber::stack {

// The system's page size.
std::size_t pageSize();

// The usable bytes a request gives: rounded up to whole pages; 0 when it
// cannot be mapped at all.
std::size_t usableSize(std::uint32_t request);

// Maps a stack of `size` usable bytes (a usableSize result) and returns the
// lowest usable byte, or null. The guard page lies just below it.
void* map(std::size_t size);

// Releases what map returned, guard page included.
void unmap(void* bottom, std::size_t size);

// Bytes of [bottom, bottom + size) that have been touched, to a page.
std::size_t resident(const void* bottom, std::size_t size);

}  // namespace fiber::stack
