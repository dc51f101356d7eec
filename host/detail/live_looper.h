#pragma once
#include "host/kel.h"

namespace kel::detail {

// Recomputes what getRunner() returns, after the live bus or the last
// runner changed (both in host/detail/globals.h).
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
