#pragma once
// The looper library's process-wide state. Like the fibers, it belongs to
// the one thread that runs them: plain data without locks. None of it is
// touched before main, since every user of it needs a runner or a fiber.
//
// The rest of it lives where the interface puts it or where it must be
// built lazily, and is listed here so that this is the whole of it:
//   FSock::fsocks  (fsock.cpp) the descriptor registry, every record by number
//   OffloadPool::get()'s pool  (offload_pool.cpp) built at first use, so
//           that a process that never offloads opens no eventfd for it;
//           never destroyed, since its detached workers may outlive main;
//           its own lock guards what they share with the fibers' thread
//   the reply pool  (reply_from_fiber.cpp) the idle serving fibers and their
//           limit, built at first use and never destroyed, so that idle
//           fibers stay reachable until the process ends
// Each wait object's file adds its describer to the fiber library's table
// at static initialisation (its constant `described`).
#include <signal.h>

#include <vector>

namespace fiber {

class SocketEvent;
class Stream;

namespace detail {

// A signal set waitSignal has waited for, with the signalfd it keeps for it.
struct KeptSignalDescriptor {
    sigset_t set;
    int fd = -1;
};

struct LooperGlobals {
    // A daemon waits on one or two signal sets all its life; beyond this
    // many sets a wait opens a descriptor of its own.
    static constexpr int keptSignalSets = 8;

    // The newest transfer event watching each descriptor, the rest linked
    // from it, so that fbclose ends them all.
    std::vector<SocketEvent*> newestOnFd;
    // The stream of each descriptor, so that fbclose ends its waits.
    std::vector<Stream*> streamOnFd;
    // Each signal set keeps its signalfd, so that a wait opens nothing that
    // could fail for want of descriptors.
    KeptSignalDescriptor keptSignals[keptSignalSets];
};

extern LooperGlobals looperGlobals;

}  // namespace detail

}  // namespace fiber
