#include "host/detail/registrations.h"

#include <cstdio>
#include <cstdlib>

namespace kel {

Registrations::List* Registrations::existing(int fd) {
    std::size_t at = slot(key(fd));
    return at < lists_.size() ? &lists_[at] : nullptr;
}

Registrations::Registration* Registrations::find(const List& l, int fd, void* ctx) {
    for (Registration* r = l.first; r; r = r->next)
        if (r->ctx == ctx && r->fd == fd) return r;
    return nullptr;
}

unsigned int Registrations::wanted(int key) const {
    // Lists are short: a descriptor has a registration per waiting owner.
    unsigned int want = 0;
    for (const Registration* r = list(key).first; r; r = r->next) want |= r->mask;
    return want & kInterest;
}

bool Registrations::add(int fd, void* ctx, ThinRunner::SocketCallback cb, unsigned int mask,
                        std::uint64_t since) {
    Registration* r = free_;
    if (r)
        free_ = r->next;
    else
        r = &storage_.emplace_back();
    std::size_t at = slot(key(fd));
    bool grew = at >= lists_.size();
    if (grew) lists_.resize(at + 1);
    List& l = lists_[at];
    *r = Registration{nullptr, l.last, ctx, cb, mask, fd, since};
    (l.last ? l.last->next : l.first) = r;
    l.last = r;
    return grew;
}

bool Registrations::change(int fd, unsigned int mask) {
    List* l = existing(fd);
    if (!l) return false;
    bool any = false;
    for (Registration* r = l->first; r; r = r->next) {
        if (r->fd != fd) continue;
        r->mask = mask;
        any = true;
    }
    return any;
}

bool Registrations::change(int fd, void* ctx, unsigned int mask) {
    List* l = existing(fd);
    Registration* r = l ? find(*l, fd, ctx) : nullptr;
    if (!r) return false;
    r->mask = mask;
    return true;
}

void Registrations::unlink(List& l, Registration* r) {
    // Has to come before next is reused as the free list's link, or the walk would go on into
    // removed nodes.
    if (r == cursor_) cursor_ = r->next;
    (r->prev ? r->prev->next : l.first) = r->next;
    (r->next ? r->next->prev : l.last) = r->prev;
    r->next = free_;
    free_ = r;
}

bool Registrations::remove(int fd) {
    List* l = existing(fd);
    if (!l) return false;
    bool any = false;
    for (Registration *r = l->first, *next; r; r = next) {
        // Read first, because unlink() overwrites it.
        next = r->next;
        if (r->fd != fd) continue;
        unlink(*l, r);
        any = true;
    }
    return any;
}

bool Registrations::remove(int fd, void* ctx) {
    List* l = existing(fd);
    Registration* r = l ? find(*l, fd, ctx) : nullptr;
    if (!r) return false;
    unlink(*l, r);
    return true;
}

std::size_t Registrations::descriptors() const {
    std::size_t count = 0;
    // Starting at descriptor 0's slot skips the list the negative numbers share.
    for (std::size_t at = slot(0); at < lists_.size(); ++at) count += lists_[at].first != nullptr;
    return count;
}

unsigned int Registrations::maskOf(int fd, const void* ctx) const {
    // The loop below compares only ctx, so negative numbers, which share a list, are turned away
    // here.
    if (fd < 0 || slot(fd) >= lists_.size()) return 0;
    unsigned int mask = 0;
    for (const Registration* r = list(fd).first; r; r = r->next)
        if (r->ctx == ctx) mask |= r->mask;
    return mask;
}

bool Registrations::deliver(int key, unsigned int events, std::uint64_t wait) {
    // A callback that registers a higher descriptor may move the lists, so
    // only registrations are held across a callback, never a List.
    bool any = false;
    for (Registration* r = list(key).first; r; r = cursor_) {
        cursor_ = r->next;
        unsigned int got = r->mask & events;
        // With since 4, a registration is skipped for wait 4 and takes part from wait 5. The mask
        // is read just before the call, so a change made by an earlier callback already counts.
        if (r->since >= wait || got == 0) continue;
        any = true;
        r->cb(r->ctx, r->fd, got);
    }
    cursor_ = nullptr;
    return any;
}

void Registrations::checkInvariants() const {
    auto broken = [](const char* what, int key) {
        std::fprintf(stderr, "kel: registrations: %s (number %d)\n", what, key);
        std::fflush(stderr);
        std::abort();
    };
    if (cursor_) broken("a delivery's cursor is left behind", cursor_->fd);
    for (std::size_t at = 0; at < lists_.size(); ++at) {
        const List& l = lists_[at];
        const Registration* prev = nullptr;
        for (const Registration* r = l.first; r; r = r->next) {
            if (r->prev != prev) broken("list badly linked", keyAt(at));
            if (slot(key(r->fd)) != at) broken("a registration in another number's list", r->fd);
            if (!r->cb) broken("a registration without a callback", r->fd);
            prev = r;
        }
        if (l.last != prev) broken("list's last is not its end", keyAt(at));
    }
}

}  // namespace kel
