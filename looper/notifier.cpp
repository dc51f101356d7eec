/*
 * Keeps the eventfd registered with the looper only while fibers wait, and wakes the whole sleeper
 * list once it reports readable. The first addSleeper registers it; the registration goes when the
 * last sleeper is removed, when readable fires, or in the destructor.
 */
#include "looper/notifier.h"

#include "fiber/detail/check.h"
#include "fiber/detail/owner_thread.h"
#include "host/kel.h"

namespace fiber {

Notifier::Notifier() = default;

Notifier::~Notifier() {
    checkOwnerThread("fiber::Notifier::~Notifier");
    if (!sleepers_.empty()) {
        kel::getRunner()->removeSocket(wakeup_.fd(), this);
        wakeSleepers();
    }
}

void Notifier::addSleeper(Sleepable* x) {
    checkOwnerThread("fiber::Notifier wait");
    if (!valid()) misuse("fiber::Notifier waited on without its eventfd");
    if (!kel::getRunner()) misuse("fiber::Notifier waited on with no looper to watch it");
    // Watched only while somebody waits: a wake-up that came before stays
    // in the eventfd, which then reports readable at the next pass.
    if (sleepers_.empty()) kel::getRunner()->addSocket(wakeup_.fd(), this, readable, kel::Readable);
    sleepers_.push_back(x);
}

void Notifier::removeSleeper(Sleepable* x) {
    checkOwnerThread("fiber::Notifier wait");
    sleepers_.eraseFirst(x);
    if (sleepers_.empty()) kel::getRunner()->removeSocket(wakeup_.fd(), this);
}

void Notifier::readable(void* notifier, int, unsigned int) {
    auto* self = static_cast<Notifier*>(notifier);
    self->wakeup_.drain();
    // wakeSleepers pops the entries without deregistering, so the registration is dropped here;
    // the next addSleeper finds the list empty and adds it again.
    kel::getRunner()->removeSocket(self->wakeup_.fd(), self);
    self->wakeSleepers();
}

void Notifier::wakeSleepers() {
    while (!sleepers_.empty()) {
        sleepers_.front()->wakeupOn(this);
        sleepers_.pop_front();
    }
}

}  // namespace fiber
