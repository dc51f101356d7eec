#include "fiber/syncor.h"

#include "fiber/fiber.h"

namespace fiber {

SyncOr::SyncOr() : fired(nullptr) {}

void SyncOr::add(Sync* s) noexcept {
    syncs.push_back(s);
    if (!sleepers.empty() && s) s->addSleeper(static_cast<Sleepable*>(this));
}

void SyncOr::addSleeper(Sleepable* x) {
    if (sleepers.empty()) {
        for (Sync* member : syncs)
            if (member) member->addSleeper(static_cast<Sleepable*>(this));
    }
    Signal::addSleeper(x);
}

void SyncOr::removeSleeper(Sleepable* x) {
    Signal::removeSleeper(x);
    if (sleepers.empty()) leaveMembersExcept(nullptr);
}

SyncOr::~SyncOr() {
    // Leave every member before anybody is woken, so none can reach us once we are gone.
    if (!sleepers.empty()) leaveMembersExcept(nullptr);
}

void SyncOr::wakeupOn(Sync* s) {
    fired = s;
    // A member given twice calls again after the first call left every
    // member; leaving them again would withdraw registrations we no longer
    // hold, which a descriptor wait object refuses.
    if (sleepers.empty()) return;
    // The firing member drops our entry itself once this call returns.
    leaveMembersExcept(s);
    wakeupAll();
}

void SyncOr::leaveMembersExcept(const Sync* keep) {
    for (Sync* member : syncs)
        if (member && member != keep) member->removeSleeper(static_cast<Sleepable*>(this));
}

namespace {

Sync* waitForFirst(SyncOr& any) {
    Fiber::current->waitOn(&any);
    return any.fired;
}

}  // namespace

Sync* waitFor(Sync* a, Sync* b) noexcept {
    SyncOr any;
    any.syncs.reserve(2);
    any.add(a);
    any.add(b);
    return waitForFirst(any);
}

Sync* waitFor(Sync* a, Sync* b, Sync* c) noexcept {
    SyncOr any;
    any.syncs.reserve(3);
    any.add(a);
    any.add(b);
    any.add(c);
    return waitForFirst(any);
}

}  // namespace fiber
