#pragma once
// The time limit of one call of a building block (a semaphore, a channel,
// a condition variable, a task group), which may wait several times: one
// timer for the whole call, armed for the milliseconds rounded up to whole
// host ticks, so that the call never gives up early. (The timed waits of
// timer_event.h truncate to the tick instead.)
#include "fiber/sync.h"
#include "looper/timer_event.h"

namespace fiber {

class RoundedLimit {
public:
    // ms milliseconds from now; 0: no limit.
    explicit RoundedLimit(unsigned int ms);

    // True once the limit has passed.
    bool passed() const { return limited_ && !timer_.timer; }
    // Waits until s fires, the limit passes or an interrupt ends the wait,
    // blocking only the calling fiber; the caller looks at what it waited
    // for to tell which. Returns at once when the limit has passed.
    void wait(Sync* s) noexcept;

    // The ticks of a limit of ms milliseconds, rounded up.
    static unsigned int ticksFor(unsigned int ms);

private:
    bool limited_;
    TimerEvent timer_;
};

}  // namespace fiber
