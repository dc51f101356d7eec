#pragma once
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

// Waits for s at most ms milliseconds (0: no limit). Returns null when the
// time ran out, else s, also when an interrupt ended the wait. Pass the
// limit as an unsigned value (0u): a literal 0 also converts to a null Sync*
// and would name the untimed composite wait.
Sync* waitFor(Sync* s, unsigned int ms) noexcept;
// Waits for the first of a and b at most ms milliseconds (0: no limit).
// Returns the member that fired, or null after the time ran out or an interrupt.
Sync* waitFor(Sync* a, Sync* b, unsigned int ms) noexcept;
// Lets the calling fiber sleep ms milliseconds; 0 returns at once without a yield.
void msleep(unsigned int ms) noexcept;

}  // namespace fiber
