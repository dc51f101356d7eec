#pragma once
#include "host/kel.h"

namespace kel::detail {

// What getLooper() returns: set by a Looper's constructor, cleared by its
// destructor, and read by getRunner() before the last runner.
extern Looper* liveLooper;
// Recomputes what getRunner() returns, after liveLooper or the last
// runner changed; getRunner() itself, called on every registration, only reads it.
void runnersChanged();

// Marks the loop running for as long as a run() lasts (loopRunning() in
// host/detail/clock.h tells).
class LoopRun {
public:
    LoopRun();
    ~LoopRun();
    LoopRun(const LoopRun&) = delete;
    LoopRun& operator=(const LoopRun&) = delete;
};

}  // namespace kel::detail
