#include "host/detail/epoll_mirror.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace kel {

namespace {

constexpr int kNegative = Registrations::kNegative;

int newEpoll() {
    int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
        std::perror("kel: epoll_create1");
        std::abort();
    }
    return fd;
}

[[noreturn]] void broken(const char* what, int key) {
    std::fprintf(stderr, "kel: epoll mirror: %s (number %d)\n", what, key);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

EpollMirror::EpollMirror() : epfd_(newEpoll()) {
    fitEvents();
    setRecheckDelay(kDefaultRecheckMs);
}

void EpollMirror::setRecheckDelay(unsigned int ms) {
    recheckMs_ = ms;
    nextLongRound_ = nowMs() + std::uint64_t(ms) * kLongRound;
}

EpollMirror::~EpollMirror() { close(epfd_); }

std::uint64_t EpollMirror::nowMs() {
    // Rounds are far apart; the coarse clock is enough and cheaper to read.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return std::uint64_t(ts.tv_sec) * 1000u + std::uint64_t(ts.tv_nsec) / 1000000u;
}

void EpollMirror::cover(int key) {
    if (slot(key) < watches_.size()) return;
    watches_.resize(slot(key) + 1);
    fitEvents();
}

void EpollMirror::fitEvents() {
    // Every watched number has a Watch, so their count is room for all of
    // them: a busy loop serves each ready one in every pass.
    std::size_t room = maxEvents_ ? maxEvents_ : std::max<std::size_t>(watches_.size() - 1, 1);
    events_.resize(std::min<std::size_t>(room, INT_MAX));
}

void EpollMirror::limitEvents(unsigned int maxEvents) {
    maxEvents_ = maxEvents;
    fitEvents();
}

// The transitions.

void EpollMirror::becomeYoung(std::size_t at, Watch& w) {
    if (w.trust != Trust::Trusted) unlinkPending(listOf(w.trust), std::uint32_t(at));
    w.trust = Trust::Young;
    w.markedAt = marks();
    linkPending(young_, std::uint32_t(at));
}

void EpollMirror::linkPending(PendingList& list, std::uint32_t at) {
    Watch& w = watches_[at];
    w.prev = list.last;
    w.next = kNone;
    (list.last != kNone ? watches_[list.last].next : list.first) = at;
    list.last = at;
}

void EpollMirror::unlinkPending(PendingList& list, std::uint32_t at) {
    Watch& w = watches_[at];
    (w.prev != kNone ? watches_[w.prev].next : list.first) = w.next;
    (w.next != kNone ? watches_[w.next].prev : list.last) = w.prev;
    w.prev = w.next = kNone;
}

EpollMirror::PendingList& EpollMirror::listOf(Trust trust) {
    return trust == Trust::Young ? young_ : trust == Trust::Old ? old_ : reported_;
}

void EpollMirror::becomeTrusted(std::size_t at, Watch& w) {
    w.vouched = Vouched::ByEpoll;
    if (w.trust == Trust::Trusted) return;
    unlinkPending(listOf(w.trust), std::uint32_t(at));
    w.trust = Trust::Trusted;
}

void EpollMirror::becomeReported(std::size_t at, Watch& w) {
    unlinkPending(listOf(w.trust), std::uint32_t(at));
    w.trust = Trust::Reported;
    w.vouched = Vouched::ByReport;
    linkPending(reported_, std::uint32_t(at));
}

void EpollMirror::refuse(std::size_t at, Watch& w) {
    // Regular files (EPERM) are always ready, as poll() reports them; for a
    // descriptor that is not open (EBADF, or negative) the owner's system
    // call reports the error. Either way the owner must get to make that call.
    becomeTrusted(at, w);
    w.held = 0;
    w.stamp = kNoStamp;  // an entry epoll may still hold for it is not ours
    if (w.entry == Entry::Refused) return;
    w.entry = Entry::Refused;
    alwaysReady_.push_back(keyAt(at));
}

void EpollMirror::unrefuse(std::size_t at, Watch& w) {
    // Once nobody wants it, the next registration asks epoll again.
    w.entry = Entry::None;
    alwaysReady_.erase(std::find(alwaysReady_.begin(), alwaysReady_.end(), keyAt(at)));
}

void EpollMirror::setKernel(std::size_t at, unsigned int target) {
    Watch& w = watches_[at];
    int key = keyAt(at);
    becomeTrusted(at, w);
    epoll_event ev{};
    ev.events = target;
    if (target == 0) {
        // ENOENT and EBADF mean the number was closed first: epoll dropped
        // the entry, or keeps it while a duplicate of the file stays open,
        // and then its events must count as foreign. A deleted entry keeps
        // its stamp, so that an event collected before is merely stale.
        if (w.entry == Entry::Held) {
            ++ctlCalls_;
            if (epoll_ctl(epfd_, EPOLL_CTL_DEL, key, &ev) < 0) w.stamp = kNoStamp;
        }
        w.entry = Entry::None;
        w.held = 0;
        return;
    }
    if (++lastStamp_ == kNoStamp) ++lastStamp_;
    std::uint32_t stamp = lastStamp_;
    ev.data.u64 = std::uint64_t(at) | std::uint64_t(stamp) << 32;
    int op = w.entry == Entry::Held ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    ++ctlCalls_;
    int rc = epoll_ctl(epfd_, op, key, &ev);
    if (rc < 0 && errno == ENOENT && op == EPOLL_CTL_MOD) {
        // The file epoll watched under this number was closed; what the
        // number names now is watched for every registration it has.
        ++ctlCalls_;
        rc = epoll_ctl(epfd_, EPOLL_CTL_ADD, key, &ev);
    } else if (rc < 0 && errno == EEXIST && op == EPOLL_CTL_ADD) {
        ++ctlCalls_;
        rc = epoll_ctl(epfd_, EPOLL_CTL_MOD, key, &ev);
    }
    if (rc < 0) {
        refuse(at, w);
        return;
    }
    w.entry = Entry::Held;
    w.held = std::uint8_t(target);
    w.stamp = stamp;
}

// The work of reconcile().

bool EpollMirror::settle(const Registrations& lists, Trim trim) {
    if (needRebuild_) rebuild(lists);
    if (roundDue()) runRound(lists);
    // Applying a change adds to no list but the always-ready one, and marks
    // nothing dirty or noisy: the lists stay as they are while walked.
    for (int key : dirty_) {
        std::size_t at = slot(key);
        watches_[at].change = Change::Clean;
        applyChange(at, lists.wanted(key), trim);
    }
    dirty_.clear();
    if (trim == Trim::Exact) {
        for (int key : noisy_) {
            std::size_t at = slot(key);
            Watch& w = watches_[at];
            w.noise = Noise::Quiet;
            unsigned int want = lists.wanted(key);
            if (w.entry == Entry::Held && w.held != want) setKernel(at, want);
        }
        noisy_.clear();
    }
    return !alwaysReady_.empty();
}

void EpollMirror::applyChange(std::size_t at, unsigned int want, Trim trim) {
    Watch& w = watches_[at];
    if (w.entry == Entry::Refused) {
        if (want == 0) unrefuse(at, w);
        return;
    }
    // The registrations that wanted more went again: what epoll holds stays.
    if (want == 0) return;
    if (keyAt(at) == kNegative) {
        refuse(at, w);
        return;
    }
    if (w.entry == Entry::Held && (want & ~w.held) == 0) {
        // Registrations were added within held interest.
        renew(at, w);
        return;
    }
    setKernel(at, trim == Trim::Exact ? want : w.held | want);
}

std::uint64_t EpollMirror::nextCheck() const {
    return roundWaited() ? std::min(nextRound_, nextLongRound_) : nextLongRound_;
}

void EpollMirror::check(std::size_t at, const Registrations& lists) {
    // Epoll lets go of a number nobody wants, so that its next registration
    // asks it again (the number may have been reused before this check).
    setKernel(at, lists.wanted(keyAt(at)) != 0 ? watches_[at].held : 0);
}

void EpollMirror::checkAll(PendingList& list, const Registrations& lists) {
    while (list.first != kNone) check(list.first, lists);
}

void EpollMirror::checkVouchedByReport(const PendingList& list, const Registrations& lists) {
    for (std::uint32_t at = list.first; at != kNone;) {
        std::uint32_t next = watches_[at].next;  // a check takes at off the list
        if (watches_[at].vouched == Vouched::ByReport) check(at, lists);
        at = next;
    }
}

void EpollMirror::runRound(const Registrations& lists) {
    std::uint64_t now = nowMs();
    if (now >= nextLongRound_) {
        // A report may have come from a closed duplicate's entry; a number
        // renewed since is Young or Old again, and a busy one may be
        // reported again before every round.
        checkAll(reported_, lists);
        checkVouchedByReport(old_, lists);
        checkVouchedByReport(young_, lists);
        nextLongRound_ = now + std::uint64_t(recheckMs_) * kLongRound;
    }
    if (now < nextRound_ || !roundWaited()) return;
    // Old numbers waited a whole round, the young ones start theirs.
    checkAll(old_, lists);
    for (std::uint32_t at = young_.first; at != kNone; at = watches_[at].next)
        watches_[at].trust = Trust::Old;
    old_ = young_;
    young_ = PendingList{};
    nextRound_ = now + recheckMs_;
}

void EpollMirror::rebuild(const Registrations& lists) {
    // An entry for a file we no longer hold (closed while a duplicate stays
    // open) cannot be deleted by number; a fresh epoll set drops it.
    needRebuild_ = false;
    close(epfd_);
    epfd_ = newEpoll();
    for (std::size_t at = 0; at < watches_.size(); ++at) {
        Watch& w = watches_[at];
        if (w.entry != Entry::Held) continue;
        w.entry = Entry::None;
        w.held = 0;
        becomeTrusted(at, w);
        if (unsigned int want = lists.wanted(keyAt(at))) setKernel(at, want);
    }
}

void EpollMirror::forget(int key) {
    std::size_t at = slot(key);
    if (at >= watches_.size()) return;
    // A refused number leaves its list at the next reconcile, as its
    // removals marked it dirty: the list may be walked now.
    if (watches_[at].entry == Entry::Held) setKernel(at, 0);
}

int EpollMirror::wait(int timeoutMs) {
    if (timeoutMs != 0 && (roundWaited() || longRoundWaited())) {
        // Never sleep past the round that checks a number epoll may no
        // longer watch.
        std::uint64_t now = nowMs(), next = nextCheck();
        std::uint64_t left = next > now ? std::min<std::uint64_t>(next - now, INT_MAX) : 0;
        if (timeoutMs < 0 || std::uint64_t(timeoutMs) > left) timeoutMs = int(left);
    }
    int n = epoll_wait(epfd_, events_.data(), int(events_.size()), timeoutMs);
    ++waits_;
    return n >= 0 || errno != EINTR ? n : 0;
}

// The invariants.

void EpollMirror::checkPendingList(const PendingList& list, Trust trust) const {
    std::uint32_t prev = kNone;
    for (std::uint32_t at = list.first; at != kNone; at = watches_[at].next) {
        if (at >= watches_.size()) broken("pending list leaves the table", int(at));
        const Watch& w = watches_[at];
        if (w.trust != trust) broken("pending list holds a number of another trust", keyAt(at));
        if (w.prev != prev) broken("pending list badly linked", keyAt(at));
        if (w.visits++) broken("pending list holds a number twice", keyAt(at));
        prev = at;
    }
    if (list.last != prev) broken("pending list's last is not its end", keyAt(prev));
}

void EpollMirror::checkInvariants(const Registrations& lists) const {
    if (lists.slots() > watches_.size()) broken("a listed number has no Watch", int(lists.slots()));
    if (events_.empty()) broken("no room for events", 0);
    auto countEach = [this](const std::vector<int>& keys, const char* what) {
        for (const Watch& w : watches_) w.visits = 0;
        for (int key : keys) {
            if (slot(key) >= watches_.size()) broken(what, key);
            if (watches_[slot(key)].visits++) broken(what, key);
        }
    };
    auto each = [this](auto&& check) {
        for (std::size_t at = 0; at < watches_.size(); ++at) check(keyAt(at), watches_[at]);
    };
    countEach(dirty_, "dirty list holds a number twice or beyond the table");
    each([](int key, const Watch& w) {
        if ((w.change == Change::Dirty) != (w.visits == 1))
            broken("dirty flag and list disagree", key);
    });
    countEach(noisy_, "noisy list holds a number twice or beyond the table");
    each([](int key, const Watch& w) {
        if ((w.noise == Noise::Noisy) != (w.visits == 1))
            broken("noisy flag and list disagree", key);
    });
    countEach(alwaysReady_, "always-ready list holds a number twice or beyond the table");
    each([](int key, const Watch& w) {
        if ((w.entry == Entry::Refused) != (w.visits == 1))
            broken("refused entry and always-ready list disagree", key);
    });
    for (const Watch& w : watches_) w.visits = 0;
    checkPendingList(young_, Trust::Young);
    checkPendingList(old_, Trust::Old);
    checkPendingList(reported_, Trust::Reported);
    each([&](int key, const Watch& w) {
        if ((w.trust != Trust::Trusted) != (w.visits == 1))
            broken("trust and pending lists disagree", key);
        if (w.trust != Trust::Trusted && w.entry != Entry::Held)
            broken("a number without a held entry awaits a check", key);
        if ((w.trust == Trust::Trusted && w.vouched == Vouched::ByReport) ||
            (w.trust == Trust::Reported && w.vouched != Vouched::ByReport))
            broken("trust and what vouched for it disagree", key);
        if ((w.entry == Entry::Held) != (w.held != 0))
            broken("held interest and entry disagree", key);
        if ((w.held & ~kInterest) != 0) broken("held interest beyond readiness bits", key);
        if (key == kNegative && w.entry == Entry::Held)
            broken("epoll holds a negative number", key);
        // Every wanted number is watched, refused, or waits for the reconcile.
        if (slot(key) >= lists.slots()) return;
        unsigned int want = lists.wanted(key);
        bool watched = w.entry == Entry::Refused ||
                       (w.entry == Entry::Held && (want & ~w.held) == 0) ||
                       w.change == Change::Dirty;
        if (want != 0 && !watched) broken("wanted interest is not watched", key);
        if (w.entry == Entry::Refused && want == 0 && w.change != Change::Dirty)
            broken("a refused number nobody wants stays ready", key);
    });
}

}  // namespace kel
