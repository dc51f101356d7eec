// The process's live looper and runner, and whether a loop runs.
#include "host/detail/live_looper.h"

#include "host/detail/bus.h"
#include "host/detail/clock.h"

namespace kel {

namespace {
ThinRunner* processRunner = nullptr;
unsigned int loopsRunning = 0;
}  // namespace

namespace detail {

MessageBus* liveBus = nullptr;
ThinRunner* lastRunner = nullptr;

void runnersChanged() {
    processRunner = liveBus ? static_cast<ThinRunner*>(liveBus->looper()) : lastRunner;
}

bool loopRunning() { return loopsRunning != 0; }

LoopRun::LoopRun() { ++loopsRunning; }

LoopRun::~LoopRun() { --loopsRunning; }

}  // namespace detail

ThinRunner* getRunner() { return processRunner; }

Looper* getLooper() { return detail::liveBus ? detail::liveBus->looper() : nullptr; }

}  // namespace kel
