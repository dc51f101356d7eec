#pragma once
// The wait protocol between wait objects and the things that wait on them.

namespace fiber {

class Sync;

// Something that can wait on a Sync and be woken by it.
class Sleepable {
public:
    // The Sync this waits on has fired (or is being destroyed). Must not
    // switch fibers and must not withdraw itself from s.
    virtual void wakeupOn(Sync* s) = 0;
    virtual ~Sleepable() {}
};

// Something that can be waited on. For every registration made by
// addSleeper it calls x->wakeupOn(this) exactly once, when it fires or is
// destroyed, unless the registration is withdrawn first; never inside the
// addSleeper call that makes it.
class Sync {
public:
    virtual void addSleeper(Sleepable* x) = 0;
    // Ends one registration of x without waking it.
    virtual void removeSleeper(Sleepable* x) = 0;
    virtual ~Sync() {}
};

}  // namespace fiber
