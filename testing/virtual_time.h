#pragma once
// Virtual time for tests of daemons built on fiberloop (library
// fiberloop::testing): every timer and time limit, and fiber::nowMs(), run
// on a clock the test controls, while descriptors stay real.
namespace fiber::testing {

// While one exists the host runner's clock is virtual and starts at 0:
// msleep, timed waits, transfer, accept and connect limits, bus post and
// exchangeMessage limits and kel timers all run on it. Build it on the main
// fiber before the loop runs and while no host timer is pending; at most
// one exists at a time. Misuse is a checked error that says so.
//
// The same program gives the same wake-ups at the same virtual times on
// every run, as long as what it reads from real descriptors is the same.
class VirtualTime {
public:
    enum class Advance {
        // Where a pass would wait (no fiber runnable, no timer due, no
        // message queued) and no descriptor is ready right now, the clock
        // jumps to the earliest pending timer instead; with no timer pending
        // the pass waits for descriptors as usual.
        automatic,
        // Time moves only through advance().
        manual,
    };

    explicit VirtualTime(Advance mode = Advance::automatic);
    // Back to the real clock; timers still pending then are due at once.
    ~VirtualTime();
    VirtualTime(const VirtualTime&) = delete;
    VirtualTime& operator=(const VirtualTime&) = delete;

    // Milliseconds of virtual time since it was built.
    unsigned long long now() const;
    // Blocks the calling fiber while the clock moves to each pending timer
    // due within ms, in order, letting what each one wakes run (until every
    // fiber waits again) before the next step; returns with now() moved by
    // ms. Called from a fiber other than the loop's own, one at a time.
    void advance(unsigned int ms);

private:
    Advance mode_;
};

}  // namespace fiber::testing
