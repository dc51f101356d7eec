#include "host/detail/socket_table.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace kel {

void SocketTable::add(int fd, void* ctx, ThinRunner::SocketCallback cb, unsigned int mask) {
    int key = Registrations::key(fd);
    // Both tables grow together, so a number with a list has a Watch.
    if (lists_.add(fd, ctx, cb, mask, mirror_.waits())) mirror_.cover(key);
    mirror_.wants(key, mask);
}

void SocketTable::change(int fd, unsigned int mask) {
    if (lists_.change(fd, mask)) mirror_.wants(Registrations::key(fd), mask);
}

void SocketTable::change(int fd, void* ctx, unsigned int mask) {
    if (lists_.change(fd, ctx, mask)) mirror_.wants(Registrations::key(fd), mask);
}

void SocketTable::remove(int fd) {
    if (lists_.remove(fd)) mirror_.released(Registrations::key(fd));
}

void SocketTable::remove(int fd, void* ctx) {
    if (lists_.remove(fd, ctx)) mirror_.released(Registrations::key(fd));
}

void SocketTable::forget(int fd) {
    remove(fd);
    mirror_.forget(Registrations::key(fd));
}

bool SocketTable::waitAndDeliver(unsigned int boundMs) {
    int timeout =
        boundMs == ThinRunner::forever ? -1 : int(std::min<unsigned int>(boundMs, INT_MAX));
    int collected = mirror_.wait(timeout);
    if (collected < 0) {
        // Only a broken epoll descriptor fails here: nothing can be watched.
        std::perror("kel: epoll_wait");
        std::abort();
    }
    std::uint64_t wait = mirror_.waits();
    bool any = mirror_.takeCollected(collected, [this, wait](int fd, unsigned int bits) {
        return lists_.deliver(fd, bits, wait);
    });
    for (int key : mirror_.alwaysReady()) any |= deliverTo(key, Registrations::kInterest, wait);
    return any;
}

bool SocketTable::deliverTo(int key, unsigned int events, std::uint64_t wait) {
    if (lists_.deliver(key, events, wait)) return true;
    // No registration took these events, so the mirror is told that the key's readiness was
    // unwanted.
    mirror_.unwanted(key);
    return false;
}

std::size_t SocketTable::watched() const { return lists_.descriptors(); }

unsigned int SocketTable::maskOf(int fd, const void* ctx) const { return lists_.maskOf(fd, ctx); }

void SocketTable::checkInvariants() const {
    lists_.checkInvariants();
    mirror_.checkInvariants(lists_);
}

}  // namespace kel
