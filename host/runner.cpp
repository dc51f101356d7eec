#include <algorithm>

#include "host/detail/clock.h"
#include "host/detail/globals.h"
#include "host/detail/live_looper.h"
#include "host/detail/runner_impl.h"
#include "host/detail/spare_capacity.h"
#include "host/kel.h"

namespace kel {

namespace {
// Whether runner is the looper and its canLeave() would now let run() end.
bool loopWouldLeave(ThinRunner* runner) {
    Looper* looper = getLooper();
    return looper && static_cast<ThinRunner*>(looper) == runner && looper->canLeave();
}
}  // namespace

ThinRunner::ThinRunner() : impl_(new Impl) {
    detail::hostGlobals.lastRunner = this;
    detail::runnersChanged();
}

ThinRunner::~ThinRunner() {
    if (detail::hostGlobals.lastRunner == this) detail::hostGlobals.lastRunner = nullptr;
    detail::runnersChanged();
    delete impl_;
}

void ThinRunner::runOnce() {
    Impl& r = *impl_;
    ++r.passes;
    bool queuedBefore = r.messages->pending();
    r.runHooks();
    // What the hooks' fibers queue while nothing else waits goes out before
    // the wait, so that their exchanges cost no wait of their own; messages
    // queued before the pass keep their place, after the timers.
    bool delivered = !queuedBefore && r.messages->pending() && r.messages->dispatch();
    // A shutdown asked for (by a hook's fiber, say) ends this pass without
    // blocking.
    unsigned int t = r.shutdownAsked ? 0 : r.msUntilDue();
    // A virtual clock that does not move now never brings a timer nearer.
    if (t != 0 && detail::virtualClock && !detail::virtualClock->moving()) t = forever;
    unsigned int bound = std::min(t, sleepTime(t));
    // A stop held back by canLeave() must not wait once it would be let go:
    // the hooks' fibers may have finished the drain just now, and nothing
    // else might ever end the wait.
    if (bound != 0 && r.stopping && loopWouldLeave(this)) bound = 0;
    // Applying the changes may find descriptors epoll refuses: they are ready
    // now. (Those found before made t 0 already.)
    if (r.sockets.reconcile(r.lastPassIdle && bound != 0 ? Trim::Exact : Trim::Lazy)) bound = 0;
    delivered |= detail::virtualClock ? r.waitOrMoveClock(bound) : r.sockets.waitAndDeliver(bound);
#ifndef NDEBUG
    r.sockets.checkInvariants();
#endif
    delivered |= r.fireDueTimers();
    if (r.messages->pending()) delivered |= r.messages->dispatch();
    r.lastPassIdle = !delivered;
    // A looper whose canLeave() holds it back waits as usual from now on.
    r.shutdownAsked = false;
}

void ThinRunner::run() {
    detail::LoopRun running;
    do {
        runOnce();
    } while (!impl_->stopping);
    impl_->stopping = false;
}

void ThinRunner::shutdown() { impl_->stopping = impl_->shutdownAsked = true; }

void ThinRunner::setMessagePhase(detail::MessagePhase* phase) {
    impl_->messages = phase ? phase : Impl::noMessages();
}

void ThinRunner::setMaxEventsPerWait(unsigned int n) { impl_->sockets.limitEvents(n); }

bool ThinRunner::stopRequested() const { return impl_->stopping; }

void ThinRunner::clearStopRequest() { impl_->stopping = false; }

unsigned int ThinRunner::sleepTime(unsigned int ms) { return ms; }

void ThinRunner::addSocket(int fd, void* ctx, SocketCallback cb, unsigned int mask) {
    impl_->sockets.add(fd, ctx, cb, mask);
}

void ThinRunner::changeSocket(int fd, unsigned int mask) { impl_->sockets.change(fd, mask); }

void ThinRunner::changeSocket(int fd, void* ctx, unsigned int mask) {
    impl_->sockets.change(fd, ctx, mask);
}

void ThinRunner::removeSocket(int fd) { impl_->sockets.remove(fd); }

void ThinRunner::removeSocket(int fd, void* ctx) { impl_->sockets.remove(fd, ctx); }

void ThinRunner::forgetSocket(int fd) { impl_->sockets.forget(fd); }

void ThinRunner::setRecheckDelay(unsigned int ms) { impl_->sockets.setRecheckDelay(ms); }

TimerPtr ThinRunner::addTimer(void* ctx, TimerCallback cb, unsigned int ticks) {
    std::uint64_t due = detail::clockNs() + std::uint64_t(ticks) * detail::nsPerTick;
    return impl_->timers.add(ctx, cb, due, impl_->passes);
}

void ThinRunner::removeTimer(TimerPtr timer) {
    if (!timer) return;
    switch (timer->state) {
    case Timer::State::Pending:
        impl_->timers.unlink(timer);
        impl_->timers.recycle(timer);
        break;
    case Timer::State::Ready:
        // Collected for this timer phase: skipped, recycled after it.
        timer->state = Timer::State::Cancelled;
        break;
    // A firing or cancelled timer is still in the ready list, and fireDueTimers() recycles it from
    // there.
    default: break;
    }
}

void ThinRunner::addBeforeSleep(void* ctx, HookFunction fn) { impl_->hooks.emplace_back(ctx, fn); }

detail::MessagePhase* ThinRunner::Impl::noMessages() {
    struct NoMessages final : detail::MessagePhase {
        bool pending() const override { return false; }
        bool dispatch() override { return false; }
    };
    static NoMessages none;
    return &none;
}

void ThinRunner::Impl::runHooks() {
    // A hook may add another; that one runs from the next pass on.
    for (std::size_t i = 0, n = hooks.size(); i != n; ++i) hooks[i].second(hooks[i].first);
}

unsigned int ThinRunner::Impl::msUntilDue() const {
    if (messages->pending() || sockets.hasAlwaysReady()) return 0;
    const Timer* next = timers.top();
    return next ? msUntil(next->due) : forever;
}

unsigned int ThinRunner::Impl::msUntil(std::uint64_t due) {
    std::uint64_t at = detail::clockNs();
    if (due <= at) return 0;
    std::uint64_t ms = (due - at + detail::nsPerMs - 1) / detail::nsPerMs;
    return ms < forever ? unsigned(ms) : forever - 1;
}

// A moving virtual clock stands still while the runner waits: a pass that
// would wait for time polls the descriptors instead and, with none ready,
// moves the clock.
bool ThinRunner::Impl::waitOrMoveClock(unsigned int bound) {
    detail::VirtualClock* clock = detail::virtualClock;
    const Timer* next = timers.top();
    std::uint64_t to;
    if (bound == 0 || !clock->target(next ? next->due : detail::VirtualClock::never, bound, to))
        return sockets.waitAndDeliver(bound);
    if (sockets.waitAndDeliver(0)) return true;
    clock->moveTo(to);
    return false;
}

bool ThinRunner::Impl::fireDueTimers() {
    if (!timers.top()) return false;
    std::uint64_t at = detail::clockNs();
    while (timers.top() && timers.top()->due <= at) {
        Timer* t = timers.pop();
        if (t->pass == passes) {
            deferred.push_back(t);
        } else {
            t->state = Timer::State::Ready;
            ready.push_back(t);
        }
    }
    for (Timer* t : deferred) timers.relink(t);
    deferred.clear();
    releaseSpare(deferred);
    // Callbacks may add timers (they go to the heap, for a later pass) and
    // remove collected ones (marked Cancelled, skipped here).
    bool any = false;
    for (Timer* t : ready) {
        if (t->state != Timer::State::Ready) continue;
        t->state = Timer::State::Firing;
        any = true;
        t->cb(t->ctx);
    }
    for (Timer* t : ready) timers.recycle(t);
    ready.clear();
    releaseSpare(ready);
    return any;
}

// What the runner holds at a given moment, for diagnostics.
std::size_t ThinRunner::watchedDescriptors() const { return impl_->sockets.watched(); }

unsigned int ThinRunner::socketMask(int fd, const void* ctx) const {
    return impl_->sockets.maskOf(fd, ctx);
}

void ThinRunner::checkInvariants() const { impl_->sockets.checkInvariants(); }

std::size_t ThinRunner::pendingTimers() const {
    std::size_t count = impl_->timers.size();
    for (const Timer* t : impl_->ready) count += t->state == Timer::State::Ready;
    return count;
}

unsigned int ThinRunner::msUntil(TimerPtr timer) const {
    if (!timer || timer->state != Timer::State::Pending) return 0;
    return Impl::msUntil(timer->due);
}

}  // namespace kel
