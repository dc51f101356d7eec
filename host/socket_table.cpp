#include "host/socket_table.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace kel {

namespace {

constexpr unsigned int kInterest = Readable | Urgent | Writable;

int newEpoll() {
    int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
        std::perror("kel: epoll_create1");
        std::abort();
    }
    return fd;
}

}  // namespace

SocketTable::SocketTable() : epfd_(newEpoll()) {}

SocketTable::~SocketTable() { close(epfd_); }

SocketTable::Entry& SocketTable::entry(int fd) {
    if (fd < 0) return negative_;
    if (std::size_t(fd) >= fds_.size()) fds_.resize(std::size_t(fd) + 1);
    return fds_[fd];
}

SocketTable::Entry* SocketTable::existing(int fd) {
    if (fd < 0) return &negative_;
    return std::size_t(fd) < fds_.size() ? &fds_[fd] : nullptr;
}

SocketTable::Registration* SocketTable::find(const Entry& e, int fd, void* ctx) {
    for (Registration* r = e.first; r; r = r->next)
        if (r->live && r->ctx == ctx && r->fd == fd) return r;
    return nullptr;
}

void SocketTable::markDirty(int fd, Entry& e) {
    if (!e.dirty) {
        e.dirty = true;
        dirty_.push_back(key(fd));
    }
}

void SocketTable::markStale(int k, Entry& e) {
    if (!e.stale) {
        e.stale = true;
        stale_.push_back(k);
    }
}

void SocketTable::add(int fd, void* ctx, ThinRunner::SocketCallback cb, unsigned int mask,
                      std::uint64_t wait) {
    Registration* r = free_;
    if (r)
        free_ = r->next;
    else
        r = &storage_.emplace_back();
    Entry& e = entry(fd);
    *r = Registration{nullptr, e.last, ctx, cb, mask, fd, wait, true};
    (e.last ? e.last->next : e.first) = r;
    e.last = r;
    ++e.live;
    e.touched = true;
    markDirty(fd, e);
}

void SocketTable::change(int fd, unsigned int mask) {
    Entry* e = existing(fd);
    if (!e) return;
    for (Registration* r = e->first; r; r = r->next)
        if (r->fd == fd) r->mask = mask;
    e->touched = true;
    markDirty(fd, *e);
}

void SocketTable::change(int fd, void* ctx, unsigned int mask) {
    Entry* e = existing(fd);
    if (!e) return;
    if (Registration* r = find(*e, fd, ctx)) {
        r->mask = mask;
        e->touched = true;
        markDirty(fd, *e);
    }
}

void SocketTable::unlink(Entry& e, Registration* r) {
    (r->prev ? r->prev->next : e.first) = r->next;
    (r->next ? r->next->prev : e.last) = r->prev;
    r->next = free_;
    free_ = r;
}

void SocketTable::drop(Entry& e, Registration* r) {
    r->live = false;
    if (delivering_)
        removed_.push_back(r);
    else
        unlink(e, r);
    --e.live;
}

void SocketTable::remove(int fd) {
    Entry* e = existing(fd);
    if (!e) return;
    for (Registration *r = e->first, *next; r; r = next) {
        next = r->next;
        if (r->live && r->fd == fd) drop(*e, r);
    }
    markDirty(fd, *e);
}

void SocketTable::remove(int fd, void* ctx) {
    Entry* e = existing(fd);
    if (!e) return;
    if (Registration* r = find(*e, fd, ctx)) {
        drop(*e, r);
        markDirty(fd, *e);
    }
}

unsigned int SocketTable::wanted(const Entry& e) {
    unsigned int want = 0;
    for (const Registration* r = e.first; r; r = r->next)
        if (r->live) want |= r->mask;
    return want & kInterest;
}

void SocketTable::reconcile(bool exact) {
    if (needRebuild_) rebuild();
    verify();  // refilled before the last wait, which did not report them
    for (std::size_t i = 0; i < dirty_.size(); ++i) {
        at(dirty_[i]).dirty = false;
        apply(dirty_[i], exact);
    }
    dirty_.clear();
    if (!exact) return;
    // Exact mode marks nothing stale: the list stays as it is while it is
    // walked.
    for (int k : stale_) {
        at(k).stale = false;
        apply(k, true);
    }
    stale_.clear();
}

void SocketTable::apply(int k, bool exact) {
    Entry& e = at(k);
    unsigned int want = wanted(e);
    // Whoever added or changed a registration may mean a new file behind
    // the number, whose epoll entry went with the old file's close.
    bool touched = e.touched;
    e.touched = false;
    if (e.always) {
        // Epoll refused this descriptor; once nobody wants it, the next
        // registration asks epoll again.
        if (want == 0) {
            e.always = false;
            alwaysReady_.erase(std::find(alwaysReady_.begin(), alwaysReady_.end(), k));
        }
        return;
    }
    if (want == 0) {
        if (e.kernel != 0) setKernel(k, 0);
        e.unverified = false;
        return;
    }
    if (k == kNegative) {
        makeAlwaysReady(k);
        return;
    }
    if (exact) {
        if (want != e.kernel || touched || e.unverified) setKernel(k, want);
        return;
    }
    if ((want & ~e.kernel) == 0) {
        if (touched) markUnverified(k, e);
        if (want != e.kernel || e.unverified) markStale(k, e);
        return;
    }
    unsigned int target = e.kernel | want;
    setKernel(k, target);
    if (target != want) markStale(k, e);
}

void SocketTable::markUnverified(int fd, Entry& e) {
    if (!e.unverified) {
        e.unverified = true;
        unverified_.push_back(fd);
    }
}

void SocketTable::verify() {
    for (int fd : unverified_) {
        Entry& e = fds_[fd];
        if (e.unverified && e.kernel != 0) setKernel(fd, e.kernel);
        e.unverified = false;
    }
    unverified_.clear();
}

void SocketTable::setKernel(int fd, unsigned int target) {
    Entry& e = fds_[fd];
    epoll_event ev{};
    ev.events = target;
    ev.data.fd = fd;
    e.unverified = false;
    if (target == 0) {
        // ENOENT and EBADF mean the descriptor was closed first: nothing left.
        ++ctlCalls_;
        epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, &ev);
        e.kernel = 0;
        return;
    }
    int op = e.kernel != 0 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    ++ctlCalls_;
    int rc = epoll_ctl(epfd_, op, fd, &ev);
    if (rc < 0 && errno == ENOENT && op == EPOLL_CTL_MOD) {
        // The file epoll watched under this number was closed; what the
        // number names now is watched for every registration it has.
        ++ctlCalls_;
        rc = epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
    } else if (rc < 0 && errno == EEXIST && op == EPOLL_CTL_ADD) {
        ++ctlCalls_;
        rc = epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
    }
    if (rc < 0) {
        e.kernel = 0;
        makeAlwaysReady(fd);
        return;
    }
    e.kernel = target;
}

void SocketTable::makeAlwaysReady(int k) {
    // Regular files (EPERM) are always ready, as poll() reports them; for a
    // descriptor that is not open (EBADF, or negative) the owner's system
    // call reports the error. Either way the owner must get to make that call.
    Entry& e = at(k);
    if (!e.always) {
        e.always = true;
        alwaysReady_.push_back(k);
    }
}

void SocketTable::rebuild() {
    // An entry for a file we no longer hold (closed while a duplicate stays
    // open) cannot be deleted by number; a fresh epoll set drops it.
    needRebuild_ = false;
    close(epfd_);
    epfd_ = newEpoll();
    for (std::size_t fd = 0; fd < fds_.size(); ++fd) {
        unsigned int had = fds_[fd].kernel;
        fds_[fd].kernel = 0;
        if (had != 0) setKernel(int(fd), had);
    }
}

bool SocketTable::wait(int timeoutMs, unsigned int maxEvents) {
    // Every watched descriptor has an entry, so the table's size is room for
    // all of them: a busy loop serves each ready one in every pass.
    std::size_t room = maxEvents ? maxEvents : std::max<std::size_t>(fds_.size(), 1);
    if (events_.size() < room) events_.resize(room);
    int capacity = int(std::min<std::size_t>(room, INT_MAX));
    int n = 0;
    if (timeoutMs != 0 && !unverified_.empty()) {
        // Never sleep on a number epoll may no longer watch: look first, and
        // only if nothing is ready ask epoll about it before blocking.
        n = epoll_wait(epfd_, events_.data(), capacity, 0);
        if (n == 0) verify();
        // The number may now name a file epoll refuses, which is ready now.
        if (!alwaysReady_.empty()) timeoutMs = 0;
    }
    if (n == 0) n = epoll_wait(epfd_, events_.data(), capacity, timeoutMs);
    collected_ = n > 0 ? n : 0;
    return n >= 0 || errno == EINTR;
}

bool SocketTable::deliver(std::uint64_t wait) {
    bool any = false;
    delivering_ = true;
    for (int i = 0; i < collected_; ++i) {
        int fd = events_[i].data.fd;
        if (fd < 0 || std::size_t(fd) >= fds_.size() || fds_[fd].kernel == 0) {
            needRebuild_ = true;
            continue;
        }
        // epoll still watches this number: a refilled entry needs no check.
        fds_[fd].unverified = false;
        unsigned int ev = events_[i].events;
        unsigned int bits = ev & (EPOLLERR | EPOLLHUP) ? kInterest : ev & kInterest;
        any |= deliverTo(fd, bits, wait);
    }
    collected_ = 0;
    // Only reconcile() changes this list, never a callback.
    for (int k : alwaysReady_) any |= deliverTo(k, kInterest, wait);
    delivering_ = false;
    return any;
}

bool SocketTable::deliverTo(int k, unsigned int bits, std::uint64_t wait) {
    // Callbacks may add and remove registrations of this descriptor. Removed
    // ones stay linked until releaseRemoved() and are skipped; added ones go
    // to the end and were made after the wait, so they are skipped too.
    // A callback that registers a higher descriptor may move the entries.
    bool any = false;
    for (Registration* r = at(k).first; r; r = r->next) {
        if (!r->live || r->since >= wait) continue;
        unsigned int got = r->mask & bits;
        if (got == 0) continue;
        any = true;
        r->cb(r->ctx, r->fd, got);
    }
    if (!any) markStale(k, at(k));
    return any;
}

void SocketTable::releaseRemoved() {
    for (Registration* r : removed_) unlink(at(key(r->fd)), r);
    removed_.clear();
}

std::size_t SocketTable::watched() const {
    std::size_t count = 0;
    for (const Entry& e : fds_) count += e.live != 0;
    return count;
}

unsigned int SocketTable::maskOf(int fd, const void* ctx) const {
    if (fd < 0 || std::size_t(fd) >= fds_.size()) return 0;
    unsigned int mask = 0;
    for (const Registration* r = fds_[fd].first; r; r = r->next)
        if (r->live && r->ctx == ctx) mask |= r->mask;
    return mask;
}

}  // namespace kel
