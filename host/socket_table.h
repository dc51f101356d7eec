#pragma once
#include <cstdint>

#include "host/epoll_mirror.h"
#include "host/kel.h"
#include "host/registrations.h"

namespace kel {

// The runner's descriptor registrations (Registrations) and what epoll
// watches for them (EpollMirror): every change goes to both, and delivery
// takes the events epoll collected to the registrations that want them.
class SocketTable {
public:
    // wait is the number of waits so far: a registration receives only
    // events of later waits.
    void add(int fd, void* ctx, ThinRunner::SocketCallback cb, unsigned int mask,
             std::uint64_t wait);
    void change(int fd, unsigned int mask);
    void change(int fd, void* ctx, unsigned int mask);
    void remove(int fd);
    void remove(int fd, void* ctx);

    void reconcile(Trim trim) { mirror_.reconcile(lists_, trim); }
    // True when a descriptor epoll cannot watch has a registration: it counts
    // as always ready, so the runner must not block.
    bool hasAlwaysReady() const { return !mirror_.alwaysReady().empty(); }
    // epoll_wait with timeoutMs (-1: no limit) for at most maxEvents events
    // (0: one for every watched descriptor); false on a failure other than
    // EINTR.
    bool wait(int timeoutMs, unsigned int maxEvents) { return mirror_.wait(timeoutMs, maxEvents); }
    // Runs the callbacks of the events the last wait collected, and of the
    // always-ready descriptors; wait is the number of that wait. Returns
    // whether any callback ran.
    bool deliver(std::uint64_t wait);

    // Descriptors with at least one registration.
    std::size_t watched() const;
    // The union of the masks of fd's registrations made with ctx.
    unsigned int maskOf(int fd, const void* ctx) const;

    // epoll_ctl calls made so far (for tests and benchmarks).
    std::uint64_t ctlCalls() const { return mirror_.ctlCalls(); }

private:
    void removed(int key);
    bool deliverTo(int key, unsigned int events, std::uint64_t wait);

    Registrations lists_;
    EpollMirror mirror_;
};

}  // namespace kel
