#pragma once
// The host library's process-wide state, all of it. The runner, its
// callbacks and the fibers run on one thread: plain data without locks.
// Everything here is constant-initialised, so a runner or looper an
// application builds in a static constructor is counted before main.
//
// Besides these the library keeps only constants: the empty extra message
// of replies (bus.cpp) and the message phase of a runner without a bus
// (runner.cpp).
namespace kel {

class ThinRunner;

namespace detail {

class MessageBus;
class VirtualClock;

struct HostGlobals {
    // What getRunner() returns, called on every registration: recomputed
    // by runnersChanged() whenever one of the next two changes, so that
    // getRunner() only reads it.
    ThinRunner* processRunner = nullptr;
    // The runner built last, while it lives.
    ThinRunner* lastRunner = nullptr;
    // The live looper's bus: set by a Looper's constructor, cleared by its
    // destructor. Handlers post and reply through it, getLooper() returns
    // its looper, and getRunner() prefers that looper to the last runner.
    MessageBus* liveBus = nullptr;
    // run() calls under way, during which no virtual clock may be installed.
    unsigned int loopsRunning = 0;
};

extern HostGlobals hostGlobals;

// The clock a test installed; null: CLOCK_MONOTONIC. A variable of its
// own: in a program that never installs one (nothing links the testing
// library), link-time optimisation sees it always null and leaves the
// virtual clock's paths out of every pass and every clock reading.
extern VirtualClock* virtualClock;

}  // namespace detail

}  // namespace kel
