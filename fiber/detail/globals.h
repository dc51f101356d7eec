#pragma once
// The fiber library's process-wide state. The fibers of a process belong to
// one thread, so it is plain data without locks; other threads only read
// the owner, after the main fiber has set it. Every member is constant-
// initialised, so static constructors of other files (those that add
// describers) may use it before main.
//
// The rest of it lives where the interface puts it or where it must be
// inline, and is listed here so that this is the whole of it:
//   Fiber::current, Fiber::mainf  (fiber.cpp) the running fiber; the main one
//   zombie  (fiber.cpp, private to the switch) a finished fiber that the next
//           fiber to run destroys
//   BlockPool<Size>::free_  (detail/block_pool.h) the free blocks of each
//           size, taken and given inline by every wait
//   stack::pageSize()'s page size  (stack.cpp) asked of the kernel once
//   sanitizer's thread stack  (sanitizer.cpp, AddressSanitizer builds only)
//           the main fiber's stack bounds, looked up once
#include <pthread.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>

#include "fiber/describe.h"
#include "fiber/dump.h"

namespace fiber {

class Fiber;
struct ExceptionState;

namespace detail {

struct FiberGlobals {
    static constexpr std::size_t maxDescribers = 16;

    // The runtime's exception state of the fibers' thread, found once by the
    // main fiber rather than at every switch.
    ExceptionState* threadExceptions = nullptr;

    // Every fiber not yet destroyed, oldest first, so that a hung process
    // can be inspected (the dump and the debugger's commands walk it).
    Fiber* firstLive = nullptr;
    Fiber** lastLiveLink = &firstLive;   // the null link at the end of the list
    std::uint32_t stackFibersBuilt = 0;  // numbers default names; wraps after 2^32 fibers

    // The fiber that must not wait (the host loop's) and what its wait reports.
    Fiber* waitless = nullptr;
    const char* waitlessMessage = nullptr;

    // The thread that built the main fiber, which the building blocks check.
    pthread_t owner = {};
    bool ownerRecorded = false;

    // How the dump names wait objects: the describers added at static
    // initialisation, newest last, and how deep it is inside composites.
    SyncDescriber describers[maxDescribers] = {};
    std::size_t describerCount = 0;
    int describeNesting = 0;
    // The looper's figures for the dump's summary line.
    SummaryWriter summaryWriter = nullptr;

    // The handlers reportStackOverflows replaced, for the faults it passes on.
    struct sigaction previousSegv = {};
    struct sigaction previousBus = {};
};

extern FiberGlobals fiberGlobals;

}  // namespace detail

}  // namespace fiber
