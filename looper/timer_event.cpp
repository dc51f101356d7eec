/*
 * Builds time limits from one-shot host timers. resetTimer arms one with the event as its context,
 * and expiry comes back through timerExpired to timeout, which wakes the sleepers. The timed
 * waitFor forms and msleep each put such an event on the stack and wait on it, alone or beside the
 * caller's objects.
 */
#include "looper/timer_event.h"

#include "fiber/describe.h"
#include "fiber/fiber.h"

namespace fiber {

namespace {

void timerExpired(void* event) { static_cast<TimerEvent*>(event)->timeout(); }

bool describeTimer(const Sync* s, DumpLine& out) {
    auto* event = dynamic_cast<const TimerEvent*>(s);
    if (!event) return false;
    kel::ThinRunner* runner = kel::getRunner();
    if (!event->timer || !runner)
        out.text("timer not armed");
    else
        out.text("timer ").number(runner->msUntil(event->timer)).text(" ms left");
    return true;
}

[[maybe_unused]] const bool described = addSyncDescriber(describeTimer);

}  // namespace

TimerEvent::TimerEvent() : timer(nullptr) {}

TimerEvent::~TimerEvent() { resetTimer(0); }

void TimerEvent::resetTimer(unsigned int ms) noexcept {
    // The old timer goes first, so an event has at most one armed; with ms 0 that is all that
    // happens.
    if (timer) kel::getRunner()->removeTimer(timer);
    if (ms)
        timer = kel::getRunner()->addTimer(this, timerExpired, ms / kel::ThinRunner::msPerTick);
    else
        timer = nullptr;
}

void TimerEvent::timeout() noexcept {
    // Cleared before anybody wakes: an expired timer is never cancelled.
    timer = nullptr;
    wakeupAll();
}

Sync* waitFor(Sync* s, unsigned int ms) noexcept {
    if (!ms) return waitFor(s);
    // When s fires first, the destructor cancels the timer on return.
    TimerEvent limit;
    limit.resetTimer(ms);
    // An interrupt ends this wait with s, as it ends the wait without limit.
    return waitFor(s, &limit) == &limit ? nullptr : s;
}

Sync* waitFor(Sync* a, Sync* b, unsigned int ms) noexcept {
    if (!ms) return waitFor(a, b);
    TimerEvent limit;
    limit.resetTimer(ms);
    Sync* first = waitFor(a, b, &limit);
    // The local event must not leave this function, so its firing is reported as null.
    return first == &limit ? nullptr : first;
}

void msleep(unsigned int ms) noexcept {
    if (!ms) return;
    TimerEvent alarm;
    alarm.resetTimer(ms);
    waitFor(&alarm);
}

unsigned long long nowMs() noexcept { return kel::nowMs(); }

}  // namespace fiber
