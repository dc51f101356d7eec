// Random registrations, readiness changes and reuse of descriptor numbers,
// checked after every pass against what a level-triggered watch promises,
// and the runner's bookkeeping against its invariants: a registration gets
// only the bits of its mask, nothing once removed, and a condition that
// holds at the start of a pass is reported in that pass. The runner here
// checks reused numbers at every pass (rounds 0 ms apart), so the one grace
// is the pass right after a number came to name another file. A number
// closed and reused, while registrations remain or after they all ended, is
// owed nothing until a registration of it is added or changed: the runner
// cannot see the close.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "host/kel.h"
#include "tests/support/clock.h"

namespace {

using testsupport::monotonicMs;

constexpr int kSlots = 3;
constexpr int kOwnersPerSlot = 3;
constexpr unsigned int kMasks[] = {kel::Readable, kel::Writable, kel::Readable | kel::Writable};

struct Owner {
    int slot = 0;
    bool live = false;
    unsigned int mask = 0;
    int calls = 0;
    unsigned int bits = 0;
    int wrongFd = 0;
    static int expectedFd[kSlots];
    static void cb(void* ctx, int fd, unsigned int events) {
        Owner* o = static_cast<Owner*>(ctx);
        ++o->calls;
        o->bits |= events;
        if (fd != expectedFd[o->slot]) ++o->wrongFd;
    }
};
int Owner::expectedFd[kSlots];

// One descriptor number under test and the peer that makes it readable.
// The socket stays writable throughout: nothing ever fills its buffer.
struct Slot {
    int number = -1;
    int peer = -1;
    int pending = 0;  // bytes sent by the peer and not yet read
    bool reused = false;
    bool unannounced = false;  // reused under live registrations, none added or changed since

    void open() {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        if (number < 0) {
            number = sv[0];
        } else {
            // Same number, another file: the old one is closed by dup2.
            ASSERT_EQ(dup2(sv[0], number), number);
            close(sv[0]);
            close(peer);
        }
        peer = sv[1];
        pending = 0;
    }
    void send() {
        ASSERT_EQ(write(peer, "x", 1), 1);
        ++pending;
    }
    void drain() {
        char buf[64];
        while (read(number, buf, sizeof buf) > 0) {
        }
        pending = 0;
    }
    unsigned int condition() const { return kel::Writable | (pending ? kel::Readable : 0u); }
};

struct Bounded : kel::ThinRunner {
    unsigned int bound = 0;
    unsigned int sleepTime(unsigned int) override { return bound; }
    using kel::ThinRunner::setRecheckDelay;
};

class SocketModel : public testing::TestWithParam<unsigned int> {
protected:
    Bounded runner;
    Slot slots[kSlots];
    Owner owners[kSlots][kOwnersPerSlot];
    std::mt19937 random{GetParam()};

    void SetUp() override {
        // Rounds of checks at every pass: a reused number is owed its
        // conditions one pass after it is announced.
        runner.setRecheckDelay(0);
        for (int s = 0; s < kSlots; ++s) {
            slots[s].open();
            Owner::expectedFd[s] = slots[s].number;
            for (Owner& o : owners[s]) o.slot = s;
        }
    }
    void TearDown() override {
        for (Slot& s : slots) {
            runner.removeSocket(s.number);
            close(s.number);
            close(s.peer);
        }
    }

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }

    void removeAll(int s) {
        for (Owner& o : owners[s]) o.live = false;
        runner.removeSocket(slots[s].number);
    }
    void announce(int s) {
        if (slots[s].unannounced) {
            slots[s].unannounced = false;
            slots[s].reused = true;
        }
    }

    void randomChange() {
        int s = pick(kSlots);
        Owner& o = owners[s][pick(kOwnersPerSlot)];
        switch (pick(9)) {
        case 0:
            if (!o.live) {
                o.live = true;
                o.mask = kMasks[pick(3)];
                runner.addSocket(slots[s].number, &o, Owner::cb, o.mask);
                announce(s);
            }
            break;
        case 1:
            if (o.live) {
                o.mask = kMasks[pick(3)];
                runner.changeSocket(slots[s].number, &o, o.mask);
                announce(s);
            }
            break;
        case 2:
            if (o.live) {
                o.live = false;
                runner.removeSocket(slots[s].number, &o);
            }
            break;
        case 3: removeAll(s); break;
        case 4: slots[s].send(); break;
        case 5: slots[s].drain(); break;
        case 6:
            // The owners go, the number is closed and handed to a new socket,
            // and an owner comes back for it before the runner's next wait.
            removeAll(s);
            slots[s].open();
            slots[s].reused = true;
            slots[s].unannounced = false;
            if (pick(2)) slots[s].send();
            o.live = true;
            o.mask = kMasks[pick(3)];
            runner.addSocket(slots[s].number, &o, Owner::cb, o.mask);
            break;
        case 7: {
            unsigned int mask = kMasks[pick(3)];
            bool anyLive = false;
            for (Owner& each : owners[s]) {
                each.mask = mask;
                anyLive |= each.live;
            }
            runner.changeSocket(slots[s].number, mask);
            // A change that reaches no registration tells the runner nothing.
            if (anyLive) announce(s);
            break;
        }
        case 8:
            // A plain close: the owners stay registered while the number
            // goes to a new socket.
            slots[s].open();
            slots[s].unannounced = true;
            if (pick(2)) slots[s].send();
            break;
        }
    }

    // True when some owner's condition holds, so a pass must not block.
    bool anythingReady() const {
        for (int s = 0; s < kSlots; ++s)
            for (const Owner& o : owners[s])
                if (!slots[s].unannounced && o.live && (slots[s].condition() & o.mask)) return true;
        return false;
    }

    void passAndCheck(int step) {
        Owner before[kSlots][kOwnersPerSlot];
        for (int s = 0; s < kSlots; ++s)
            for (int k = 0; k < kOwnersPerSlot; ++k) {
                owners[s][k].calls = 0;
                owners[s][k].bits = 0;
                before[s][k] = owners[s][k];
            }
        bool ready = anythingReady();
        // Blocking for long when something is ready shows as a slow pass.
        runner.bound = ready && pick(2) ? 5000 : 0;
        long long start = monotonicMs();
        runner.runOnce();
        runner.checkInvariants();
        if (ready) {
            EXPECT_LT(monotonicMs() - start, 2500) << "step " << step << ": the pass blocked";
        }
        for (int s = 0; s < kSlots; ++s) {
            for (int k = 0; k < kOwnersPerSlot; ++k) {
                const Owner& was = before[s][k];
                const Owner& o = owners[s][k];
                SCOPED_TRACE(testing::Message()
                             << "step " << step << ", slot " << s << ", owner " << k);
                EXPECT_EQ(o.wrongFd, 0);
                if (!was.live) {
                    EXPECT_EQ(o.calls, 0) << "a removed registration was called";
                    continue;
                }
                EXPECT_LE(o.calls, 1);
                EXPECT_EQ(o.bits & ~was.mask, 0u) << "bits outside the mask";
                unsigned int due = slots[s].condition() & was.mask;
                if (due && !slots[s].reused && !slots[s].unannounced) {
                    EXPECT_EQ(o.bits, due) << "a condition that held was not reported";
                }
            }
            slots[s].reused = false;
        }
    }
};

TEST_P(SocketModel, RandomChangesKeepTheWatchPromises) {
    for (int step = 0; step < 600 && !HasFailure(); ++step) {
        for (int n = 1 + pick(3); n > 0; --n) randomChange();
        passAndCheck(step);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, SocketModel, testing::Values(1u, 2u, 3u, 4u));

}  // namespace
