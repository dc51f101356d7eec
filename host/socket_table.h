#pragma once
#include <sys/epoll.h>

#include <cstdint>
#include <deque>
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
// loop does not spin. A descriptor whose interest drops to nothing is
// deleted from epoll unless it is wanted again before the next wait.
//
// A number may be closed and handed to another file at any time, also while
// registrations of the old file remain; epoll then silently drops its entry.
// So a registration added or changed on a number epoll holds is not trusted:
// a wait that reports the number shows epoll still watches it; otherwise
// epoll is asked after that wait, and before any wait that would block with
// nothing ready. Asking (MOD) fails with ENOENT for a new file, which is then
// added with the interest of every registration of the number: the runner
// cannot tell which of them belonged to the old file.
//
// Negative numbers are never open: their registrations count as always
// ready, so their owners make the system call and see EBADF.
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
    // epoll_wait with timeoutMs (-1: no limit) for at most maxEvents events
    // (0: one for every watched descriptor); false on a failure other than
    // EINTR.
    bool wait(int timeoutMs, unsigned int maxEvents);
    // Runs the callbacks of the events the last wait collected; wait is the
    // number of that wait. Returns whether any callback ran.
    bool deliver(std::uint64_t wait);
    // Frees registrations removed while callbacks ran; no callback may be
    // running.
    void releaseRemoved();

    // Descriptors with at least one registration.
    std::size_t watched() const;
    // The union of the masks of fd's registrations made with ctx.
    unsigned int maskOf(int fd, const void* ctx) const;

    // epoll_ctl calls made so far (for tests and benchmarks).
    std::uint64_t ctlCalls() const { return ctlCalls_; }

private:
    // A link of its descriptor's list, which keeps the order registrations
    // were made in. One removed while callbacks run stays linked, dead, until
    // releaseRemoved(), so the walk that runs them never meets a freed one.
    struct Registration {
        Registration* next;  // also the free list's link
        Registration* prev;
        void* ctx;
        ThinRunner::SocketCallback cb;
        unsigned int mask;
        int fd;
        std::uint64_t since;  // number of waits before it existed
        bool live;
    };
    struct Entry {
        Registration* first = nullptr;
        Registration* last = nullptr;
        unsigned int live = 0;     // registrations not removed
        unsigned int kernel = 0;   // interest epoll holds, 0 = not added
        bool dirty = false;        // in dirty_
        bool stale = false;        // in stale_: epoll may hold more than wanted
        bool touched = false;      // a registration was added or changed since apply()
        bool unverified = false;   // touched without a check of epoll (in unverified_)
        bool always = false;       // epoll refused it, or negative: reported ready every pass
    };

    // Entries are found by key: the descriptor, or kNegative for every
    // negative one (they share one entry, each registration keeping its fd).
    static constexpr int kNegative = -1;
    static int key(int fd) { return fd < 0 ? kNegative : fd; }
    Entry& at(int key) { return key == kNegative ? negative_ : fds_[key]; }
    Entry& entry(int fd);
    Entry* existing(int fd);
    static Registration* find(const Entry& e, int fd, void* ctx);
    void markDirty(int fd, Entry& e);
    void markStale(int fd, Entry& e);
    void drop(Entry& e, Registration* r);
    void unlink(Entry& e, Registration* r);
    static unsigned int wanted(const Entry& e);
    void apply(int fd, bool exact);
    void markUnverified(int fd, Entry& e);
    void verify();
    void setKernel(int fd, unsigned int target);
    void makeAlwaysReady(int fd);
    void rebuild();
    bool deliverTo(int fd, unsigned int events, std::uint64_t wait);

    int epfd_;
    std::vector<Entry> fds_;
    Entry negative_;
    std::vector<int> dirty_;
    std::vector<int> stale_;
    std::vector<int> alwaysReady_;
    std::vector<int> unverified_;
    std::deque<Registration> storage_;  // every registration ever made: addresses stay
    Registration* free_ = nullptr;
    std::vector<Registration*> removed_;  // dead but linked, for releaseRemoved()
    bool delivering_ = false;
    std::vector<epoll_event> events_;
    int collected_ = 0;
    bool needRebuild_ = false;
    std::uint64_t ctlCalls_ = 0;
};

}  // namespace kel
