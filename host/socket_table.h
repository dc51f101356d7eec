#pragma once
#include <sys/epoll.h>

#include <cstdint>
#include <vector>

#include "host/kel.h"

namespace kel {

// The runner's descriptor registrations and their reconciliation with epoll.
//
// Changes only mark the descriptor; reconcile() brings epoll up to date once
// before each wait, so removing and re-adding one interest between two waits
// costs no epoll_ctl. In lazy mode (the loop is busy) interest that is no
// longer wanted stays in epoll and its events are filtered out; exact mode
// (about to block after a pass that delivered nothing) trims it, so an idle
// loop does not spin. A descriptor whose interest drops to nothing is always
// deleted, before it can be closed and reused unseen.
class SocketTable {
public:
    SocketTable();
    ~SocketTable();
    SocketTable(const SocketTable&) = delete;
    SocketTable& operator=(const SocketTable&) = delete;

    // wait is the number of waits so far: a registration receives only
    // events of later waits.
    void add(int fd, void* ctx, ThinRunner::SocketCallback cb, unsigned int mask,
             std::uint64_t wait);
    void change(int fd, unsigned int mask);
    void change(int fd, void* ctx, unsigned int mask);
    void remove(int fd);
    void remove(int fd, void* ctx);

    void reconcile(bool exact);
    // True when a descriptor epoll cannot watch has a registration: it counts
    // as always ready, so the runner must not block.
    bool hasAlwaysReady() const { return !alwaysReady_.empty(); }
    // epoll_wait with timeoutMs (-1: no limit); false on a failure other
    // than EINTR.
    bool wait(int timeoutMs, unsigned int maxEvents);
    // Runs the callbacks of the events the last wait collected; wait is the
    // number of that wait. Returns whether any callback ran.
    bool deliver(std::uint64_t wait);
    // Frees registrations removed since the last call; no callback may be
    // running.
    void releaseRemoved();

    // epoll_ctl calls made so far (for tests and benchmarks).
    std::uint64_t ctlCalls() const { return ctlCalls_; }

private:
    struct Registration {
        int fd;
        void* ctx;
        ThinRunner::SocketCallback cb;
        unsigned int mask;
        std::uint64_t since;  // number of waits before it existed
        bool live;
    };
    struct Entry {
        std::vector<Registration*> regs;  // in the order they were made
        unsigned int kernel = 0;          // interest epoll holds, 0 = not added
        bool dirty = false;               // in dirty_
        bool stale = false;               // in stale_: epoll may hold more than wanted
        bool emptied = false;             // lost every registration since the last epoll_ctl
        bool unverified = false;          // refilled after emptied without a check of epoll
        bool always = false;              // epoll refused it: reported ready every pass
    };

    Entry& entry(int fd);
    void markDirty(int fd);
    void markStale(int fd);
    void dropRegistration(Entry& e, std::size_t i);
    unsigned int wanted(const Entry& e) const;
    void apply(int fd, bool exact);
    void setKernel(int fd, unsigned int target);
    void makeAlwaysReady(int fd);
    void rebuild();
    bool deliverTo(int fd, unsigned int events, std::uint64_t wait);

    int epfd_;
    std::vector<Entry> fds_;
    std::vector<int> dirty_;
    std::vector<int> stale_;
    std::vector<int> alwaysReady_;
    std::vector<Registration*> pool_;
    std::vector<Registration*> removed_;
    std::vector<Registration*> scratch_;
    std::vector<epoll_event> events_;
    int collected_ = 0;
    bool needRebuild_ = false;
    std::uint64_t ctlCalls_ = 0;
};

}  // namespace kel
