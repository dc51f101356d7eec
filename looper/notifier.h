#pragma once
// The one object of the library that another thread may touch: notify()
// wakes the fibers that wait on the notifier, from any thread and from a
// signal handler. A fiber waits on it like on any wait object (waitFor(&n),
// waitFor(&n, ms), in a SyncOr); the wait blocks only that fiber and is
// ended by interrupts as usual. Notifications while nobody waits are kept
// and coalesce: the next wait ends at the loop's next pass, however many
// there were. Waiting for it lets the loop watch an eventfd.
//
// The notifier is owned by the fibers' thread, built and destroyed there,
// and must outlive every notify() of other threads. Checked errors: waiting
// on it, or destroying it, from another thread; waiting on one whose
// eventfd could not be made, or with no looper.
#include "fiber/detail/sleeper_list.h"
#include "fiber/sync.h"
#include "looper/detail/wakeup_fd.h"

namespace fiber {

class Notifier : public Sync {
public:
    // Makes its eventfd; valid() is false, with errno set, when it could not.
    Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;
    // Wakes the fibers still waiting, then closes the eventfd.
    ~Notifier() override;

    bool valid() const { return wakeup_.fd() >= 0; }
    // From any thread, async-signal-safe; keeps errno.
    void notify() noexcept { wakeup_.wake(); }

    void addSleeper(Sleepable* x) override;
    void removeSleeper(Sleepable* x) override;

private:
    static void readable(void* notifier, int fd, unsigned int events);
    void wakeSleepers();

    WakeupFd wakeup_;
    SleeperList sleepers_;
};

}  // namespace fiber
