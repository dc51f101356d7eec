// What the runner and the bus hold at a given moment, for diagnostics.
#include "host/detail/bus.h"
#include "host/detail/runner_impl.h"

namespace kel {

std::size_t ThinRunner::watchedDescriptors() const { return impl_->sockets.watched(); }

unsigned int ThinRunner::socketMask(int fd, const void* ctx) const {
    return impl_->sockets.maskOf(fd, ctx);
}

void ThinRunner::checkInvariants() const { impl_->sockets.checkInvariants(); }

// A timer that has left impl_->timers for ready counts only while its state is Ready; other
// entries of ready are skipped, so the size of that list alone would overcount.
std::size_t ThinRunner::pendingTimers() const {
    std::size_t count = impl_->timers.size();
    for (const Timer* t : impl_->ready) count += t->state == Timer::State::Ready;
    return count;
}

// Null and a timer in a state other than Pending give 0. The state is read through the handle, so
// the handle must still be a live one.
unsigned int ThinRunner::msUntil(TimerPtr timer) const {
    if (!timer || timer->state != Timer::State::Pending) return 0;
    return Impl::msUntil(timer->due);
}

std::size_t Looper::queuedMessages() const { return bus_->queued(); }

std::size_t Looper::pendingPosts() const { return bus_->posts.size(); }

// to is written only when the id is found; on false it keeps the caller's value.
bool Looper::postDestination(unsigned int id, unsigned int& to) const {
    std::uint32_t slot = bus_->posts.find(id);
    if (slot == detail::noSlot) return false;
    to = bus_->posts.at(slot).to;
    return true;
}

}  // namespace kel
