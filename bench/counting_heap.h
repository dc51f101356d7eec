#pragma once
// The process's heap allocations, counted: counting_heap.cpp replaces
// operator new, so a benchmark that links it sees every allocation, its
// own, its peers' and the libraries'.

namespace benchsupport {

// Allocations made so far, by any thread.
long long heapAllocations() noexcept;

}  // namespace benchsupport
