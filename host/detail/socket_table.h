#pragma once
#include <cstdint>

#include "host/detail/epoll_mirror.h"
#include "host/detail/registrations.h"
#include "host/kel.h"

namespace kel {

// The runner's descriptor registrations (Registrations) and what epoll
// watches for them (EpollMirror): every change goes to both, and delivery
// takes the events epoll collected to the registrations that want them.
class SocketTable {
public:
    // A registration receives only events of waits after this call.
    void add(int fd, void* ctx, ThinRunner::SocketCallback cb, unsigned int mask);
    void change(int fd, unsigned int mask);
    void change(int fd, void* ctx, unsigned int mask);
    void remove(int fd);
    void remove(int fd, void* ctx);
    // Removes every registration of fd and has epoll let go of it now: its
    // owner closes it next.
    void forget(int fd);

    // Brings epoll up to date before a wait; true when a descriptor epoll
    // cannot watch has a registration now (it counts as always ready, so the
    // runner must not block). Only a call that changed something can make
    // it true: a pass that found one before it already waits 0.
    bool reconcile(Trim trim) { return mirror_.reconcile(lists_, trim); }
    // True when a descriptor epoll cannot watch has a registration.
    bool hasAlwaysReady() const { return !mirror_.alwaysReady().empty(); }
    // Events one wait collects at most from now on (0, the default: one for
    // every watched descriptor).
    void limitEvents(unsigned int maxEvents) { mirror_.limitEvents(maxEvents); }
    // How far apart the checks of reused numbers are at least.
    void setRecheckDelay(unsigned int ms) { mirror_.setRecheckDelay(ms); }
    // One wait and its delivery, in one call as every pass makes both:
    // epoll_wait for at most boundMs (ThinRunner::forever: no limit), then
    // the callbacks of the events it collected and of the always-ready
    // descriptors. Returns whether any callback ran.
    bool waitAndDeliver(unsigned int boundMs);

    // Descriptors with at least one registration.
    std::size_t watched() const;
    // The union of the masks of fd's registrations made with ctx.
    unsigned int maskOf(int fd, const void* ctx) const;
    // Aborts with a message when the registrations or the mirror disagree
    // with themselves or with each other.
    void checkInvariants() const;

    // epoll_ctl calls made so far (for tests and benchmarks).
    std::uint64_t ctlCalls() const { return mirror_.ctlCalls(); }

private:
    bool deliverTo(int key, unsigned int events, std::uint64_t wait);

    Registrations lists_;
    EpollMirror mirror_;
};

}  // namespace kel
