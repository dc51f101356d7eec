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
// So a watched number whose registrations were added or changed is checked:
//
//   check    | since                        | until
//   ---------+------------------------------+---------------------------------
//   trusted  | the wait after its touch     | it is added or changed again
//            | reported it, or epoll was    |
//            | asked                        |
//   fresh    | added or changed since the   | the next wait (waited), or epoll
//            | last wait                    | is asked before a blocking one
//   waited   | that wait did not report it  | the next reconcile asks epoll
//
// An event vouches only for what the number named at its wait: a fresh
// number (touched by a callback of the delivery in progress) stays fresh
// when an event the wait collected for it comes after the touch.
//
// Asking is MOD, which fails with ENOENT for a new file, then ADD. A wait
// that would block with a fresh number first looks without blocking. An
// event for a number epoll should not hold means a file closed while a
// duplicate stays open: the next reconcile rebuilds the set.
//
// Registrations that only take back or reuse interest epoll holds (the
// library's waits: one registration across one wait) cost the check alone;
// only added interest, and nothing left wanted, wait for the reconcile.
//
// Each Watch also keeps what the registrations may want: every bit added
// since the last removal, exact again after each removal. A collected event
// with none of those bits and no error or hang-up (the other direction of
// lazy interest) goes to no list walk; the bits of a change that narrows a
// mask stay until a removal.
class EpollMirror {
public:
    EpollMirror();
    ~EpollMirror();
    EpollMirror(const EpollMirror&) = delete;
    EpollMirror& operator=(const EpollMirror&) = delete;

    // Makes room for a number that never had a registration: before its
    // first wants().
    void cover(int key);
    // A registration of key was added or changed to mask. Inline: every
    // wait of the I/O path comes here.
    void wants(int key, unsigned int mask) {
        Watch& w = watch(key);
        mask &= kInterest;
        w.accepted |= std::uint8_t(mask);
        if (!w.touched && mask != 0 && (mask & ~w.kernel) == 0) {
            // epoll holds it already, so what it wants is there; the file
            // may be another one by now, and epoll may hold more. A number
            // left with nothing wanted a moment ago wants something again.
            if (w.dirty) undirty(w);
            markUnverified(key, w);
            markStale(key, w);
            return;
        }
        w.touched = true;
        markDirty(key, w);
    }
    // A registration of key was removed; left: what the others want. With
    // nothing left, epoll must let go before the owner closes the number.
    void removed(int key, unsigned int left) {
        Watch& w = watch(key);
        w.accepted = std::uint8_t(left | kFailed);
        if (left != 0)
            markStale(key, w);
        else
            markDirty(key, w);
    }
    // Brings epoll up to date before a wait. Inline: most passes of a busy
    // loop find nothing to do. True when the always-ready list is not empty
    // after a call that did something; false when the call did nothing.
    bool reconcile(const Registrations& lists, Trim trim) {
        if (needRebuild_ || (waitedCount_ | dirtyCount_) != 0 ||
            (trim == Trim::Exact && !stale_.empty()))
            return settle(lists, trim);
        return false;
    }
    // The numbers that count as ready in every pass; only reconcile()
    // changes the list.
    const std::vector<int>& alwaysReady() const { return alwaysReady_; }
    // Whether that list has any: every pass asks twice.
    bool anyAlwaysReady() const { return anyAlwaysReady_; }
    // Events one wait collects at most from now on (0, the default: one for
    // every number that ever had a registration).
    void limitEvents(unsigned int maxEvents);
    // epoll_wait with timeoutMs (-1: no limit): the number of events
    // collected (0 when interrupted), or -1 on another failure.
    int wait(int timeoutMs);
    // Hands each of the n events the last wait collected to take(number,
    // bits), with the readiness bits it brings (error and hang-up: all of
    // them), except for numbers epoll should not hold and bits nobody may
    // want; take answers whether anybody took the bits. Returns whether any
    // take did.
    template <class Take>
    bool takeCollected(int n, Take take) {
        bool any = false;
        for (int i = 0; i < n; ++i) {
            const epoll_event& e = events_[std::size_t(i)];
            // epoll is only ever given numbers that have a Watch, by slot.
            std::size_t at = std::size_t(e.data.u64);
            Watch& w = watches_[at];
            int fd = keyAt(at);
            if (w.kernel == 0) {
                needRebuild_ = true;
                continue;
            }
            // epoll still watched this number at the wait.
            trustWaited(w);
            unsigned int events = e.events;
            if ((events & w.accepted) != 0 &&
                take(fd, events & kFailed ? kInterest : events & kInterest))
                any = true;
            else
                markStale(fd, w);  // no callback ran, so w has not moved
        }
        dropTrusted();
        return any;
    }
    // Nobody took the bits reported for key: epoll may hold more than wanted.
    void unwanted(int key) { markStale(key, watch(key)); }

    // Waits completed so far.
    std::uint64_t waits() const { return waits_; }
    std::uint64_t ctlCalls() const { return ctlCalls_; }

private:
    static constexpr unsigned int kInterest = Readable | Urgent | Writable;
    static constexpr unsigned int kFailed = EPOLLERR | EPOLLHUP;

    enum class Check { Trusted, Fresh, Waited };
    // 16 bytes, so that a slot is found by a shift.
    struct alignas(16) Watch {
        std::uint32_t markedAt = 0;  // while unverified: the waits before it was touched
        std::uint8_t kernel = 0;     // interest epoll holds, 0 = none
        // Bits worth a delivery: failures, and interest the registrations
        // may want (no less).
        std::uint8_t accepted = kFailed;
        bool dirty = false;       // needs a look at the next reconcile (listed)
        bool listed = false;      // in dirty_, also after it stopped being dirty
        bool stale = false;       // epoll may hold more than wanted (in stale_)
        bool touched = false;     // interest added that epoll may not hold
        bool always = false;      // in alwaysReady_
        bool unverified = false;  // fresh or waited (in unverified_)
    };
    // What a Watch keeps of waits_: its low half, wrapping.
    std::uint32_t marks() const { return std::uint32_t(waits_); }
    // Fresh until the wait after its touch: then waits_ has moved on. A
    // waited number is asked about before the next wait, so the count
    // cannot come round to it again.
    Check check(const Watch& w) const {
        return !w.unverified           ? Check::Trusted
               : w.markedAt == marks() ? Check::Fresh
                                       : Check::Waited;
    }

    // Watches are kept by the registration lists' slots.
    static std::size_t slot(int key) { return Registrations::slot(key); }
    static int keyAt(std::size_t at) { return Registrations::keyAt(at); }
    // The Watch of a key that has one.
    Watch& watch(int key) { return watches_[slot(key)]; }
    void markDirty(int key, Watch& w) {
        if (!w.dirty) {
            w.dirty = true;
            ++dirtyCount_;
            if (!w.listed) listDirty(key, w);
        }
    }
    // Out of line, so that removals stay small enough to be inlined.
    void listDirty(int key, Watch& w);
    // A number that stops being dirty stays listed, to be skipped by the
    // next settle(): a registration that goes and comes back between two
    // waits costs no list work.
    void undirty(Watch& w) {
        w.dirty = false;
        --dirtyCount_;
    }
    void markStale(int key, Watch& w) {
        if (!w.stale) listStale(key, w);
    }
    // Out of line: a number is mostly stale already, and the push would
    // make every caller keep the key in memory.
    void listStale(int key, Watch& w);
    // A number checked already before the last wait stays waited: being
    // touched again does not put its check off.
    void markUnverified(int key, Watch& w) {
        if (!w.unverified) {
            w.unverified = true;
            w.markedAt = marks();
            ++freshCount_;
            unverified_.push_back(key);
        }
    }
    // A wait reported the number: it vouches for a touch before that wait,
    // not for one by a callback since (fresh).
    void trustWaited(Watch& w) {
        if (w.unverified && w.markedAt != marks()) {
            --waitedCount_;
            w.unverified = false;
        }
    }
    void trust(Watch& w) {
        if (!w.unverified) return;
        if (w.markedAt == marks())
            --freshCount_;
        else
            --waitedCount_;
        w.unverified = false;
    }
    // After a delivery: with every waited number reported, the list holds
    // trusted numbers and those made fresh by the callbacks; the trusted go.
    void dropTrusted() {
        if (waitedCount_ == 0) {
            if (freshCount_ == 0)
                unverified_.clear();
            else
                verify(Check::Trusted);
        }
    }
    // Returns whether the always-ready list is not empty.
    bool settle(const Registrations& lists, Trim trim);
    void apply(int key, Watch& w, unsigned int want, Trim trim);
    // Asks epoll about the numbers still in the given check (Trusted: none),
    // and drops the trusted ones from the list.
    void verify(Check which);
    void setKernel(int key, unsigned int target);
    void makeAlwaysReady(int key);
    void rebuild();

    int epfd_;
    std::vector<Watch> watches_ = std::vector<Watch>(1);  // by slot()
    // May also hold numbers no longer dirty.
    std::vector<int> dirty_;
    std::size_t dirtyCount_ = 0;
    std::vector<int> stale_;
    std::vector<int> alwaysReady_;
    bool anyAlwaysReady_ = false;  // !alwaysReady_.empty(), kept
    // Fresh and waited numbers; may also hold trusted ones, and one twice.
    std::vector<int> unverified_;
    std::size_t freshCount_ = 0;
    std::size_t waitedCount_ = 0;
    std::uint64_t waits_ = 0;  // waits completed
    // Sizes the event buffer for what one wait collects: kept, not
    // recomputed per wait.
    void fitEvents();
    std::vector<epoll_event> events_;
    unsigned int maxEvents_ = 0;  // 0: no limit but the table's
    int capacity_ = 0;            // events one wait collects, at most events_.size()
    bool needRebuild_ = false;
    std::uint64_t ctlCalls_ = 0;
};

}  // namespace kel
