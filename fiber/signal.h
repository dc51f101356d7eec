#pragma once
#include "fiber/detail/sleeper_list.h"
#include "fiber/sync.h"

namespace fiber {

// The common wait object: a first-in first-out list of sleepers, all woken
// when it fires. It keeps no memory of having fired.
class Signal : public Sync {
public:
    // Its nodes are reused, so that a wait in steady state allocates nothing.
    using SleeperList = fiber::SleeperList;

    // Registered sleepers, oldest first; duplicates allowed, not owned.
    SleeperList sleepers;

    Signal() {}
    // Sleepers hold its address: a copy would wake them a second time.
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    // Appends x; no check for duplicates or null.
    void addSleeper(Sleepable* x) override;
    // Removes the oldest entry equal to x, if any.
    void removeSleeper(Sleepable* x) override;
    // Wakes every remaining sleeper, in order.
    ~Signal() override;

    // Fires: wakes the head sleeper, then erases it, until the list is
    // empty, so a sleeper added during the loop is woken by it too.
    void wakeupAll() noexcept;
};

}  // namespace fiber
