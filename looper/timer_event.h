#pragma once
#include <cstdint>
#include <limits>
#include <type_traits>

#include "fiber/signal.h"
#include "host/kel.h"

namespace fiber {

// A wait object that fires when a one-shot host timer expires. Time limits
// are milliseconds; the host counts ticks of 10 ms, so a limit becomes
// ms / 10 ticks, truncated (1 to 9 ms arm a timer of 0 ticks).
class TimerEvent : public Signal {
public:
    kel::TimerPtr timer;  // the armed host timer; null when none is armed

    // Idle: no timer armed.
    TimerEvent();
    // Cancels the armed timer, then wakes the remaining sleepers.
    ~TimerEvent() override;

    // Cancels the armed timer, if any, and arms one for ms milliseconds
    // (none when ms is 0). Sleepers keep waiting, now for the new timer.
    void resetTimer(unsigned int ms) noexcept;
    // The host timer expired: forget the handle and wake every sleeper.
    void timeout() noexcept;
};

// An integer limit as the unsigned milliseconds the timed waits take.
template <typename Ms>
constexpr unsigned int limitInMs(Ms ms) {
    if (ms <= 0) return 0;
    if (static_cast<std::uintmax_t>(ms) > std::numeric_limits<unsigned int>::max())
        return std::numeric_limits<unsigned int>::max();
    return static_cast<unsigned int>(ms);
}

// Waits for s at most ms milliseconds (0: no limit). Returns null when the
// time ran out, else s, also when an interrupt ended the wait.
Sync* waitFor(Sync* s, unsigned int ms) noexcept;
// Waits for the first of a and b at most ms milliseconds (0: no limit).
// Returns the member that fired, or null after the time ran out or an interrupt.
Sync* waitFor(Sync* a, Sync* b, unsigned int ms) noexcept;
// The same for a limit of any other integer type, so that a literal 0 names
// the timed forms without a limit rather than a composite with a null
// member. A negative limit, like 0, is none; one beyond unsigned int is cut
// to its largest value.
template <typename Ms, typename = std::enable_if_t<std::is_integral_v<Ms>>>
Sync* waitFor(Sync* s, Ms ms) noexcept {
    return waitFor(s, limitInMs(ms));
}
template <typename Ms, typename = std::enable_if_t<std::is_integral_v<Ms>>>
Sync* waitFor(Sync* a, Sync* b, Ms ms) noexcept {
    return waitFor(a, b, limitInMs(ms));
}
// Lets the calling fiber sleep ms milliseconds; 0 returns at once without a yield.
void msleep(unsigned int ms) noexcept;
// Milliseconds of the clock every timer and time limit runs on: the host
// runner's monotonic clock, virtual under fiber::testing::VirtualTime. Measure
// time with it, and a test controls what your code measures.
unsigned long long nowMs() noexcept;

}  // namespace fiber
