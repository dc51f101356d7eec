#include "host/epoll_mirror.h"

#include <errno.h>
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

}  // namespace

EpollMirror::EpollMirror() : epfd_(newEpoll()) { fitEvents(); }

EpollMirror::~EpollMirror() { close(epfd_); }

void EpollMirror::cover(int key) {
    if (slot(key) < watches_.size()) return;
    watches_.resize(slot(key) + 1);
    fitEvents();
}

void EpollMirror::fitEvents() {
    // Every watched number has a Watch, so their count is room for all of
    // them: a busy loop serves each ready one in every pass.
    std::size_t room = maxEvents_ ? maxEvents_ : std::max<std::size_t>(watches_.size() - 1, 1);
    capacity_ = int(std::min<std::size_t>(room, INT_MAX));
    if (events_.size() < std::size_t(capacity_)) events_.resize(std::size_t(capacity_));
}

void EpollMirror::listDirty(int key, Watch& w) {
    w.listed = true;
    dirty_.push_back(key);
}

void EpollMirror::listStale(int key, Watch& w) {
    w.stale = true;
    stale_.push_back(key);
}

bool EpollMirror::settle(const Registrations& lists, Trim trim) {
    if (needRebuild_) rebuild();
    if (waitedCount_ != 0) verify(Check::Waited);
    for (std::size_t i = 0; i < dirty_.size(); ++i) {
        int key = dirty_[i];
        Watch& w = watch(key);
        w.listed = false;
        if (!w.dirty) continue;
        w.dirty = false;
        // Untouched, the number wants no more than epoll holds: only
        // nothing wanted at all is left to act on (a trim comes from stale_).
        unsigned int want = lists.wanted(key);
        if (w.touched || want == 0) apply(key, w, want, trim);
    }
    dirty_.clear();
    dirtyCount_ = 0;
    if (trim == Trim::Lazy) return anyAlwaysReady_;
    // An exact reconcile marks nothing stale: the list stays as it is while
    // it is walked.
    for (int key : stale_) {
        Watch& w = watch(key);
        w.stale = false;
        apply(key, w, lists.wanted(key), Trim::Exact);
    }
    stale_.clear();
    return anyAlwaysReady_;
}

void EpollMirror::apply(int key, Watch& w, unsigned int want, Trim trim) {
    bool touched = w.touched;
    w.touched = false;
    if (w.always) {
        // Once nobody wants it, the next registration asks epoll again.
        if (want == 0) {
            w.always = false;
            alwaysReady_.erase(std::find(alwaysReady_.begin(), alwaysReady_.end(), key));
            anyAlwaysReady_ = !alwaysReady_.empty();
        }
        return;
    }
    if (want == 0) {
        if (w.kernel != 0) setKernel(key, 0);
        trust(w);
        return;
    }
    if (key == kNegative) {
        makeAlwaysReady(key);
        return;
    }
    if (trim == Trim::Exact) {
        if (want != w.kernel || touched || w.unverified) setKernel(key, want);
        return;
    }
    if ((want & ~w.kernel) == 0) {
        if (touched) markUnverified(key, w);
        if (want != w.kernel || w.unverified) markStale(key, w);
        return;
    }
    unsigned int target = w.kernel | want;
    setKernel(key, target);
    if (target != want) markStale(key, w);
}

void EpollMirror::verify(Check which) {
    // Kept: the numbers in the other check. Dropped: the trusted ones
    // (reported, asked about, or a second entry of one asked about now).
    std::size_t kept = 0;
    for (std::size_t i = 0; i < unverified_.size(); ++i) {
        int key = unverified_[i];
        Watch& w = watch(key);
        Check now = check(w);
        if (now == Check::Trusted) continue;
        if (now != which) {
            unverified_[kept++] = key;
            continue;
        }
        trust(w);
        if (w.kernel != 0) setKernel(key, w.kernel);
    }
    unverified_.resize(kept);
}

void EpollMirror::setKernel(int key, unsigned int target) {
    Watch& w = watch(key);
    epoll_event ev{};
    ev.events = target;
    ev.data.u64 = slot(key);  // what a collected event needs first
    trust(w);
    if (target == 0) {
        // ENOENT and EBADF mean the descriptor was closed first: nothing left.
        ++ctlCalls_;
        epoll_ctl(epfd_, EPOLL_CTL_DEL, key, &ev);
        w.kernel = 0;
        return;
    }
    int op = w.kernel != 0 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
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
        w.kernel = 0;
        makeAlwaysReady(key);
        return;
    }
    w.kernel = std::uint8_t(target);
}

void EpollMirror::makeAlwaysReady(int key) {
    // Regular files (EPERM) are always ready, as poll() reports them; for a
    // descriptor that is not open (EBADF, or negative) the owner's system
    // call reports the error. Either way the owner must get to make that call.
    Watch& w = watch(key);
    if (!w.always) {
        w.always = true;
        alwaysReady_.push_back(key);
        anyAlwaysReady_ = true;
    }
}

void EpollMirror::rebuild() {
    // An entry for a file we no longer hold (closed while a duplicate stays
    // open) cannot be deleted by number; a fresh epoll set drops it.
    needRebuild_ = false;
    close(epfd_);
    epfd_ = newEpoll();
    for (int fd = 0; slot(fd) < watches_.size(); ++fd) {
        unsigned int had = watch(fd).kernel;
        watch(fd).kernel = 0;
        if (had != 0) setKernel(fd, had);
    }
}

void EpollMirror::limitEvents(unsigned int maxEvents) {
    maxEvents_ = maxEvents;
    fitEvents();
}

int EpollMirror::wait(int timeoutMs) {
    int n = 0;
    if (timeoutMs != 0 && freshCount_ != 0) {
        // Never sleep on a number epoll may no longer watch: look first, and
        // only if nothing is ready ask epoll about it before blocking.
        n = epoll_wait(epfd_, events_.data(), capacity_, 0);
        if (n == 0) verify(Check::Fresh);
        // The number may now name a file epoll refuses, which is ready now.
        if (anyAlwaysReady_) timeoutMs = 0;
    }
    if (n == 0) n = epoll_wait(epfd_, events_.data(), capacity_, timeoutMs);
    // The fresh numbers are waited from now on: what this wait does not
    // report is asked about at the next reconcile.
    ++waits_;
    waitedCount_ += freshCount_;
    freshCount_ = 0;
    return n >= 0 || errno != EINTR ? n : 0;
}

}  // namespace kel
