// What getRunner() and getLooper() answer, kept in step with the live
// looper and the last runner, and whether a loop runs; the state itself is
// in host/detail/globals.h.
#include "host/detail/live_looper.h"

#include "host/detail/bus.h"
#include "host/detail/clock.h"
#include "host/detail/globals.h"

namespace kel {

using detail::hostGlobals;

namespace detail {

void runnersChanged() {
    MessageBus* bus = hostGlobals.liveBus;
    hostGlobals.processRunner =
        bus ? static_cast<ThinRunner*>(bus->looper()) : hostGlobals.lastRunner;
}

bool loopRunning() { return hostGlobals.loopsRunning != 0; }

LoopRun::LoopRun() { ++hostGlobals.loopsRunning; }

LoopRun::~LoopRun() { --hostGlobals.loopsRunning; }

}  // namespace detail

ThinRunner* getRunner() { return hostGlobals.processRunner; }

Looper* getLooper() { return hostGlobals.liveBus ? hostGlobals.liveBus->looper() : nullptr; }

}  // namespace kel
