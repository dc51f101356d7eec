#include "host/detail/clock.h"

#include <time.h>

#include <algorithm>

#include "host/detail/globals.h"
#include "host/kel.h"

namespace kel {

namespace detail {

std::uint64_t clockNs() {
    if (virtualClock) return virtualClock->now();
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec);
}

void VirtualClock::moveUntil(std::uint64_t limit, Reached reached, void* ctx) {
    limit_ = limit;
    reached_ = reached;
    reachedCtx_ = ctx;
}

bool VirtualClock::target(std::uint64_t nextDue, unsigned int boundMs, std::uint64_t& to) const {
    if (!moving()) return false;
    to = std::min(nextDue, limit_);
    if (boundMs != ThinRunner::forever) to = std::min(to, now_ + std::uint64_t(boundMs) * nsPerMs);
    return to != never;
}

void VirtualClock::moveTo(std::uint64_t to) {
    if (to > now_) {
        now_ = to;
        return;
    }
    // Standing at the limit, and what its timers woke has run: the advance
    // is over. (A jump that lands on the limit waits for those first.)
    Reached reached = reached_;
    limit_ = never;
    reached_ = nullptr;
    if (reached) reached(reachedCtx_);
}

}  // namespace detail

unsigned long long nowMs() { return detail::clockNs() / detail::nsPerMs; }

}  // namespace kel
