#pragma once
#include "host/kel.h"

namespace kel::detail {

class MessageBus;

// The live looper's bus: set by a Looper's constructor, cleared by its
// destructor. Handlers post and reply through it, getLooper() returns its
// looper, and getRunner() prefers that looper to the last runner.
extern MessageBus* liveBus;
// The last constructed live ThinRunner: set by its constructor, cleared by
// its destructor.
extern ThinRunner* lastRunner;
// Recomputes what getRunner() returns, after liveBus or the last runner
// changed; getRunner() itself, called on every registration, only reads it.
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
