#pragma once
#include <vector>

#include "fiber/detail/block_pool.h"
#include "fiber/signal.h"
#include "fiber/sync.h"

namespace fiber {

// A wait object that fires when the first of its members fires and
// remembers which one that was. Fibers wait on its Signal face; it waits on
// its members through its Sleepable face, and only while it has sleepers.
// Null members are allowed and skipped by every pass: they never fire.
class SyncOr : public Signal, public Sleepable {
public:
    Sync* fired;  // the member that fired last; null until one fires
    std::vector<Sync*, PooledAllocator<Sync*>> syncs;  // the members, in the order added; not owned

    // No members, no sleepers, nothing fired.
    SyncOr();
    // Adds a member; with a sleeper already waiting, registers with it at once.
    void add(Sync* s) noexcept;
    // The first sleeper registers the composite with every member.
    void addSleeper(Sleepable* x) override;
    // Withdraws x without waking it; the last one leaves every member.
    void removeSleeper(Sleepable* x) override;
    // Leaves every member, then wakes the remaining sleepers.
    ~SyncOr() override;
    // Member s fired: note it; while waiting, leave the other members and
    // wake every sleeper. An idle composite is registered nowhere, so a
    // second call from a member given twice only notes s again.
    void wakeupOn(Sync* s) override;

private:
    void leaveMembersExcept(const Sync* keep);
};

// Waits for the first of a and b (and c) to fire and returns it; returns
// null when an interrupt ended the wait. Blocks only the calling fiber.
Sync* waitFor(Sync* a, Sync* b) noexcept;
Sync* waitFor(Sync* a, Sync* b, Sync* c) noexcept;

}  // namespace fiber
