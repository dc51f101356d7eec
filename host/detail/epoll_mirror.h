#pragma once
#include <sys/epoll.h>

#include <cstdint>
#include <vector>

#include "host/detail/registrations.h"

namespace kel {

// How far reconcile() trims interest that is no longer wanted.
enum class Trim {
    Lazy,   // the loop is busy: keep it, its events go unused
    Exact,  // about to block after a pass that delivered nothing: trim it
};

// What epoll watches for each descriptor number. Interest outlives the
// registrations that asked for it, so registrations that come and go within
// what epoll holds (a read registration ended before a reply pass and renewed
// after the write) cost no epoll_ctl. Each number has five states; every
// change of one goes through the transitions in epoll_mirror.cpp, and
// checkInvariants() says how they fit together.
//
// Entry: what epoll holds.
//   None     nothing
//   Held     `held` (not 0); kept when nobody wants it any more, until an
//            exact reconcile trims interest a wait reported unwanted, or the
//            owner forgets the number before closing it
//   Refused  epoll refused it (a regular file, a number not open) or it is
//            negative: reported ready in every pass while anything is wanted
//
// Trust: whether the held entry is the file the number names now. A number
// may be closed and handed to another file behind the runner's back; epoll
// then drops the old entry (or keeps it, while a duplicate of the old file
// stays open). So a registration added or changed within held interest is
// served at once and checked later:
//   Trusted   epoll was asked since then
//   Young     added or changed since the last round
//   Old       the same, before the last round: the next round asks epoll
//             (MOD, then ADD when the file is new), if anything is wanted
//   Reported  a wait reported it since: epoll watches a file under the
//             number, which is the new one unless a duplicate keeps the old
//             entry alive; the next long round asks epoll all the same
// Adding or changing a registration within held interest again makes the
// number Young (an Old one stays Old), whatever vouched for it before: the
// number may have been reused since. Rounds come at reconciles at least
// recheckMs apart, long rounds at least kLongRound of them apart, and no
// wait blocks past a round a number waits for. A long round asks about
// every number a report vouched for since epoll was last asked, renewed
// since or not (Vouched), or a busy one would never be asked. So a number
// closed and reused behind the runner's back is watched within two rounds,
// or one long round when a closed duplicate's entry answered for it. An
// event vouches only for the file of its wait, not for a registration made
// by a callback of that wait's delivery.
//
// Vouched: ByReport when a report vouched for the number since epoll was
// last asked about it (so always while Reported, and still when renewed):
// the next long round asks epoll about it.
//
// Change: Dirty when the registrations may want interest epoll does not
// hold (or a refused number nothing at all): the next reconcile acts.
// Noise: Noisy when a wait reported bits nobody took: the next exact
// reconcile trims the entry to what is wanted.
//
// Every entry epoll holds carries its number's slot and a stamp of the
// epoll_ctl that made it; an event with another stamp comes from a file
// closed while a duplicate stays open, and the next reconcile rebuilds the
// set.
class EpollMirror {
public:
    // A round at every reconcile; a wait with numbers to check does not block.
    static constexpr unsigned int kRecheckAtOnce = 0;
    // Rounds at least this far apart by default.
    static constexpr unsigned int kDefaultRecheckMs = 50;
    // Long rounds are this many rounds' spacing apart.
    static constexpr unsigned int kLongRound = 200;

    EpollMirror();
    ~EpollMirror();
    EpollMirror(const EpollMirror&) = delete;
    EpollMirror& operator=(const EpollMirror&) = delete;

    // Makes room for a number that never had a registration: before its
    // first wants().
    void cover(int key);
    // A registration of key was added, or changed, to mask. Inline: every
    // wait of the I/O path comes here.
    void wants(int key, unsigned int mask) {
        std::size_t at = slot(key);
        Watch& w = watches_[at];
        mask &= kInterest;
        if (mask == 0) {
            released(key);
        } else if (w.entry == Entry::Held && (mask & ~w.held) == 0) {
            renew(at, w);
        } else {
            markDirty(at, w);
        }
    }
    // A registration of key was removed: epoll keeps what it holds, but a
    // refused number may now be wanted by nobody.
    void released(int key) {
        std::size_t at = slot(key);
        if (watches_[at].entry == Entry::Refused) markDirty(at, watches_[at]);
    }
    // The owner closes key next and its registrations are gone: epoll lets
    // go of it now, so that no event of the closed file can reach the
    // number's next file. For a number that never had a registration it
    // does nothing.
    void forget(int key);
    // Brings epoll up to date before a wait. Inline: most passes of a busy
    // loop find nothing to do. True when the always-ready list is not empty
    // after a call that did something; false when the call did nothing.
    bool reconcile(const Registrations& lists, Trim trim) {
        if (needRebuild_ || !dirty_.empty() || (trim == Trim::Exact && !noisy_.empty()) ||
            roundDue())
            return settle(lists, trim);
        return false;
    }
    // The numbers that count as ready in every pass; only reconcile()
    // changes the list.
    const std::vector<int>& alwaysReady() const { return alwaysReady_; }
    // Events one wait collects at most from now on (0, the default: one for
    // every number that ever had a registration).
    void limitEvents(unsigned int maxEvents);
    // How far apart rounds are at least (kRecheckAtOnce: none); the next
    // long round comes kLongRound times that from now.
    void setRecheckDelay(unsigned int ms);
    // epoll_wait with timeoutMs (-1: no limit), no longer than until the next
    // round while numbers wait for it: the number of events collected (0
    // when interrupted), or -1 on another failure.
    int wait(int timeoutMs);
    // Hands each of the n events the last wait collected to take(number,
    // bits), with the readiness bits it brings (error and hang-up: all of
    // them), except for events of entries the mirror does not hold; take
    // answers whether anybody took the bits. Returns whether any take did.
    template <class Take>
    bool takeCollected(int n, Take take) {
        bool any = false;
        for (int i = 0; i < n; ++i) {
            const epoll_event& e = events_[std::size_t(i)];
            std::size_t at = std::size_t(std::uint32_t(e.data.u64));
            // Only numbers with a Watch are given to epoll, by slot.
            Watch& w = watches_[at];
            std::uint32_t stamp = std::uint32_t(e.data.u64 >> 32);
            if (w.entry != Entry::Held || w.stamp != stamp) {
                // Same stamp: deleted by a callback of this delivery.
                if (w.stamp != stamp) needRebuild_ = true;
                continue;
            }
            vouchReported(at, w);
            unsigned int events = e.events;
            if (take(keyAt(at), events & kFailed ? kInterest : events & kInterest))
                any = true;
            else
                markNoisy(at, w);  // no callback ran, so w has not moved
        }
        return any;
    }
    // Nobody took the bits delivered for key.
    void unwanted(int key) {
        std::size_t at = slot(key);
        markNoisy(at, watches_[at]);
    }

    // Aborts with a message when the states disagree with each other, with
    // the lists or with the registrations.
    void checkInvariants(const Registrations& lists) const;

    // Waits completed so far.
    std::uint64_t waits() const { return waits_; }
    std::uint64_t ctlCalls() const { return ctlCalls_; }

private:
    static constexpr unsigned int kInterest = Registrations::kInterest;
    static constexpr unsigned int kFailed = EPOLLERR | EPOLLHUP;
    // No slot: the end of a pending list.
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    // The stamp of no epoll_ctl: an entry that may linger unknown.
    static constexpr std::uint32_t kNoStamp = 0;

    enum class Entry : std::uint8_t { None, Held, Refused };
    enum class Trust : std::uint8_t { Trusted, Young, Old, Reported };
    enum class Change : std::uint8_t { Clean, Dirty };
    enum class Noise : std::uint8_t { Quiet, Noisy };
    enum class Vouched : std::uint8_t { ByEpoll, ByReport };

    struct Watch {
        std::uint32_t stamp = 0;     // of the epoll_ctl that made the held entry
        std::uint32_t markedAt = 0;  // Young or Old: the low half of waits_ at the last renewal
        std::uint32_t prev = kNone;  // links of the list of its trust, if not Trusted
        std::uint32_t next = kNone;
        std::uint8_t held = 0;  // Held: the interest epoll holds
        Entry entry = Entry::None;
        Trust trust = Trust::Trusted;
        Change change = Change::Clean;
        Noise noise = Noise::Quiet;
        Vouched vouched = Vouched::ByEpoll;
        mutable std::uint8_t visits = 0;  // checkInvariants() counts list entries here
    };
    // The numbers of one trust but Trusted, linked through their Watches.
    struct PendingList {
        std::uint32_t first = kNone;
        std::uint32_t last = kNone;
    };

    // Watches are kept by the registration lists' slots.
    static std::size_t slot(int key) { return Registrations::slot(key); }
    static int keyAt(std::size_t at) { return Registrations::keyAt(at); }
    std::uint32_t marks() const { return std::uint32_t(waits_); }
    bool roundWaited() const { return young_.first != kNone || old_.first != kNone; }
    bool longRoundWaited() const { return reported_.first != kNone; }
    bool roundDue() const { return (roundWaited() || longRoundWaited()) && nowMs() >= nextCheck(); }
    // When the next round or long round that a number waits for may come.
    std::uint64_t nextCheck() const;
    static std::uint64_t nowMs();

    // The transitions, each keeping its list in step (epoll_mirror.cpp).
    void markDirty(std::size_t at, Watch& w) {
        if (w.change == Change::Dirty) return;
        w.change = Change::Dirty;
        dirty_.push_back(keyAt(at));
    }
    void markNoisy(std::size_t at, Watch& w) {
        if (w.noise == Noise::Noisy) return;
        w.noise = Noise::Noisy;
        noisy_.push_back(keyAt(at));
    }
    // A registration added or changed within held interest: the number may
    // name another file since epoll was asked or a wait reported it, so it
    // waits for a round again, and no event collected before vouches for it.
    void renew(std::size_t at, Watch& w) {
        if (w.trust == Trust::Trusted || w.trust == Trust::Reported)
            becomeYoung(at, w);
        else
            w.markedAt = marks();
    }
    void becomeYoung(std::size_t at, Watch& w);
    void becomeTrusted(std::size_t at, Watch& w);
    // A report vouches for a mark made before its wait.
    void vouchReported(std::size_t at, Watch& w) {
        if ((w.trust == Trust::Young || w.trust == Trust::Old) && w.markedAt != marks())
            becomeReported(at, w);
    }
    void becomeReported(std::size_t at, Watch& w);
    PendingList& listOf(Trust trust);
    void refuse(std::size_t at, Watch& w);
    void unrefuse(std::size_t at, Watch& w);
    // Makes epoll hold target (0: nothing) for the number; a failure refuses it.
    void setKernel(std::size_t at, unsigned int target);

    // The work of reconcile().
    bool settle(const Registrations& lists, Trim trim);
    void applyChange(std::size_t at, unsigned int want, Trim trim);
    void runRound(const Registrations& lists);
    // Asks epoll about the number, or lets go of it if nobody wants it.
    void check(std::size_t at, const Registrations& lists);
    // The same for every number of list, or for those a report vouched for.
    void checkAll(PendingList& list, const Registrations& lists);
    void checkVouchedByReport(const PendingList& list, const Registrations& lists);
    void rebuild(const Registrations& lists);
    void linkPending(PendingList& list, std::uint32_t at);
    void unlinkPending(PendingList& list, std::uint32_t at);
    void fitEvents();
    void checkPendingList(const PendingList& list, Trust trust) const;

    int epfd_;
    std::vector<Watch> watches_ = std::vector<Watch>(1);  // by slot()
    std::vector<int> dirty_;
    std::vector<int> noisy_;
    std::vector<int> alwaysReady_;
    PendingList young_;
    PendingList old_;
    PendingList reported_;
    unsigned int recheckMs_ = kDefaultRecheckMs;
    std::uint64_t nextRound_ = 0;      // nowMs() from which the next round may come
    std::uint64_t nextLongRound_ = 0;  // and the next long round
    std::uint64_t waits_ = 0;          // waits completed
    std::vector<epoll_event> events_;  // its size: what one wait collects at most
    unsigned int maxEvents_ = 0;       // 0: no limit but the table's
    std::uint32_t lastStamp_ = 0;
    bool needRebuild_ = false;
    std::uint64_t ctlCalls_ = 0;
};

}  // namespace kel
