#include "fiber/signal.h"

namespace fiber {

void Signal::addSleeper(Sleepable* x) { sleepers.push_back(x); }

void Signal::removeSleeper(Sleepable* x) { sleepers.eraseFirst(x); }

Signal::~Signal() { wakeupAll(); }

void Signal::wakeupAll() noexcept {
    // The head is erased only after its wakeupOn returns: the sleeper is
    // still listed while it is being woken.
    while (!sleepers.empty()) {
        sleepers.front()->wakeupOn(this);
        sleepers.pop_front();
    }
}

}  // namespace fiber
