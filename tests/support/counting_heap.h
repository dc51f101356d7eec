#pragma once
// The process's heap, counted: counting_heap.cpp replaces operator new and
// delete, so a test binary that links it (target fiberloop_counting_heap)
// sees every allocation and release, its own and the libraries'.

namespace testsupport {

long long heapAllocations();
// Releases of memory, not of null pointers.
long long heapReleases();

}  // namespace testsupport
