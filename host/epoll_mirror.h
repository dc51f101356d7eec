#pragma once
#include <sys/epoll.h>

#include <cstdint>
#include <vector>

#include "host/registrations.h"

namespace kel {

// How far reconcile() trims interest that is no longer wanted.
enum class Trim {
    Lazy,   // the loop is busy: keep it, filter its events out
    Exact,  // about to block after a pass that delivered nothing: trim it
};

// What a registration change may mean for epoll.
enum class Change {
    Interest,  // added or changed: the number may name a new file by now
    Removal,
};

// The mirror of what epoll watches for each descriptor number, brought up
// to date once before each wait, so removing and re-adding one interest
// between two waits costs no epoll_ctl.
//
//   state        | kernel    | how it gets there
//   -------------+-----------+--------------------------------------------
//   unwatched    | 0         | nothing wanted at a reconcile: deleted at
//                |           | once, as the owner may close the number next
//   watched      | a mask    | wanted interest added; in lazy mode it only
//                |           | grows (stale: epoll holds more than wanted,
//                |           | trimmed by an exact reconcile)
//   always ready | 0         | epoll refused the number (a regular file, a
//                |           | number not open) or it is negative: reported
//                |           | ready in every pass until nothing is wanted
//
// A number may be closed and handed to another file at any time, also while
// registrations of the old file remain; epoll then silently drops its entry.
// So a watched number whose registrations were added or changed is
// unverified: a wait that reports it shows epoll still watches it;
// otherwise epoll is asked (MOD, which fails with ENOENT for a new file,
// then ADD) after that wait, and before any wait that would block with
// nothing ready. An event for a number epoll should not hold means a file
// closed while a duplicate stays open: the next reconcile rebuilds the set.
class EpollMirror {
public:
    EpollMirror();
    ~EpollMirror();
    EpollMirror(const EpollMirror&) = delete;
    EpollMirror& operator=(const EpollMirror&) = delete;

    // Inline: every registration change of the I/O path comes here.
    void changed(int key, Change change) {
        Watch& w =
            key >= 0 && std::size_t(key) < watches_.size() ? watches_[std::size_t(key)] : at(key);
        if (change == Change::Interest) w.touched = true;
        if (!w.dirty) {
            w.dirty = true;
            dirty_.push_back(key);
        }
    }
    void reconcile(const Registrations& lists, Trim trim);
    // The numbers that count as ready in every pass; only reconcile()
    // changes the list.
    const std::vector<int>& alwaysReady() const { return alwaysReady_; }
    // epoll_wait with timeoutMs (-1: no limit) for at most maxEvents events
    // (0: one for every number that ever had a registration); false on a
    // failure other than EINTR.
    bool wait(int timeoutMs, unsigned int maxEvents);
    int collected() const { return collected_; }
    // The number of the i-th collected event and the readiness bits it
    // brings (error and hang-up: all of them); false for a number epoll
    // should not hold.
    bool reported(int i, int& fd, unsigned int& bits);
    void forgetCollected() { collected_ = 0; }
    // Nobody took the bits reported for key: epoll may hold more than wanted.
    void unwanted(int key) { markStale(key, watch(key)); }

    std::uint64_t ctlCalls() const { return ctlCalls_; }

private:
    struct Watch {
        unsigned int kernel = 0;  // interest epoll holds, 0 = none
        bool dirty = false;       // changed since the last reconcile (in dirty_)
        bool stale = false;       // epoll may hold more than wanted (in stale_)
        bool touched = false;     // added or changed since the last reconcile
        bool unverified = false;  // touched, and no wait reported it since (in unverified_)
        bool always = false;      // in alwaysReady_
    };

    // The Watch of key, growing the table for a number seen the first time.
    Watch& at(int key);
    // The Watch of a key that has one.
    Watch& watch(int key) {
        return key == Registrations::kNegative ? negative_ : watches_[std::size_t(key)];
    }
    void markStale(int key, Watch& w);
    void markUnverified(int key, Watch& w);
    void apply(int key, Watch& w, unsigned int want, Trim trim);
    void verify();
    void setKernel(int key, unsigned int target);
    void makeAlwaysReady(int key);
    void rebuild();

    int epfd_;
    std::vector<Watch> watches_;  // by descriptor
    Watch negative_;
    std::vector<int> dirty_;
    std::vector<int> stale_;
    std::vector<int> alwaysReady_;
    std::vector<int> unverified_;
    std::vector<epoll_event> events_;
    int collected_ = 0;
    bool needRebuild_ = false;
    std::uint64_t ctlCalls_ = 0;
};

}  // namespace kel
