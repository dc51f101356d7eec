#pragma once
// The clock the runner's timers run on: CLOCK_MONOTONIC, or a virtual clock
// that a test installs (virtualClock in host/detail/globals.h;
// testing/virtual_time.h drives it).
#include <cstdint>

#include "host/kel.h"

namespace kel::detail {

// The clock counts nanoseconds; the runner's timers, ticks.
constexpr std::uint64_t nsPerMs = 1000000;
constexpr std::uint64_t nsPerTick = std::uint64_t(ThinRunner::msPerTick) * nsPerMs;

// Nanoseconds of the installed virtual clock, else of CLOCK_MONOTONIC.
std::uint64_t clockNs();

// Virtual time: it stands still while the runner waits. Where a pass would
// wait (nothing runnable, due, queued or ready), a clock that moves takes it
// to the earliest pending timer instead; one that does not leaves the pass
// waiting for descriptors only.
class VirtualClock {
public:
    static constexpr std::uint64_t never = UINT64_MAX;
    using Reached = void (*)(void* ctx);

    std::uint64_t now() const { return now_; }
    // Automatic mode: passes move the clock whenever they would wait for a timer.
    void moveWhenIdle(bool on) { whenIdle_ = on; }
    // Passes move the clock, no further than limit, until they would wait
    // standing at limit: that pass calls reached(ctx) instead of waiting.
    void moveUntil(std::uint64_t limit, Reached reached, void* ctx);
    bool moving() const { return whenIdle_ || reached_; }

    // For the runner, where a pass would wait boundMs (forever: unbounded)
    // and the earliest pending timer is due at nextDue (never: none). False:
    // the pass waits as usual. True: it polls instead, and, with no
    // descriptor ready, calls moveTo(to).
    bool target(std::uint64_t nextDue, unsigned int boundMs, std::uint64_t& to) const;
    void moveTo(std::uint64_t to);

private:
    std::uint64_t now_ = 0;
    bool whenIdle_ = false;
    std::uint64_t limit_ = never;
    Reached reached_ = nullptr;
    void* reachedCtx_ = nullptr;
};

// True while a runner's run() is running.
bool loopRunning();

}  // namespace kel::detail
