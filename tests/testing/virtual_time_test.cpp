// Virtual time on the real host: every timer runs on it, a pass jumps to the
// next timer instead of waiting (automatic) or time moves only by advance()
// (manual), and real descriptors and the bus keep working meanwhile.
#include "testing/virtual_time.h"

#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <thread>

#include "looper/looper.h"
#include "tests/support/clock.h"
#include "tests/support/fibers.h"
#include "tests/support/misuse.h"
#include "tests/support/socket_pair.h"

using fiber::testing::VirtualTime;
using testsupport::monotonicMs;
using testsupport::SocketPair;
using testsupport::startFiber;

namespace {

// Handlers are registered under the two ids: the one at silentId is never made to reply, the one
// at laterId replies when a test calls answerLater(). An exchange that runs out of time must carry
// timeoutCode as its error code.
constexpr unsigned int silentId = 30;
constexpr unsigned int laterId = 31;
constexpr unsigned int timeoutCode = 0x00FE000D;

class VirtualTimeTest : public testsupport::FiberTest {};

TEST_F(VirtualTimeTest, LongSleepEndsAtItsTimeWithoutWaitingForIt) {
    // Declared before the looper here and in the other tests: building it while the loop runs or
    // while host timers are pending is a checked error, as the misuse test below shows.
    VirtualTime time;
    fiber::MultifiberLooper looper;
    startFiber([&] {
        fiber::msleep(30000);
        looper.shutdown();
    });
    long long start = monotonicMs();
    looper.run();
    long long realMs = monotonicMs() - start;
    EXPECT_GE(time.now(), 30000u);
    // The slack of 10 ms is one host tick, the unit in which timers run.
    EXPECT_LE(time.now(), 30010u);
    // Not a timing: a real wait of the sleep would take ten times this.
    EXPECT_LT(realMs, 3000);
    std::printf("30 s of virtual time in %lld ms of real time\n", realMs);
}

// A timed read of 5000 ms on an empty socket pair, with or without a writer
// that sends a byte after a sleep of its own.
TEST_F(VirtualTimeTest, TimedReadEndsAtItsLimitOrWhenTheWriterSends) {
    struct Case {
        unsigned int writeAfterMs;  // 0: nobody writes
        int result;
        unsigned long long endsAt;
    };
    // Each case builds its own VirtualTime, so the clock starts again at 0 and endsAt can be an
    // absolute time.
    for (Case c : {Case{0, fiber::waitEnded, 5000}, Case{1000, 1, 1000}}) {
        SCOPED_TRACE(c.writeAfterMs);
        VirtualTime time;
        fiber::MultifiberLooper looper;
        SocketPair pair;
        int result = 0;
        unsigned long long endedAt = 0;
        startFiber([&] {
            char byte;
            // With a writer, two timers are pending: its sleep at 1000 and this limit at 5000. The
            // clock may jump only to the earlier one; the byte then makes the real descriptor
            // readable and the read returns 1 at 1000. Jumping straight to the limit would give
            // waitEnded instead.
            result = fiber::read(pair[0], &byte, 1, 5000);
            endedAt = fiber::nowMs();
            looper.shutdown();
        });
        if (c.writeAfterMs) {
            startFiber([&] {
                fiber::msleep(c.writeAfterMs);
                pair.send(1);
            });
        }
        looper.run();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(endedAt, c.endsAt);
    }
}

// Every kind of time limit, each alone in the loop, ends at its virtual time.
TEST_F(VirtualTimeTest, EveryKindOfLimitEndsAtItsVirtualTime) {
    struct Case {
        const char* name;
        unsigned long long endsAt;
        std::function<void()> wait;
    };
    // Ticks are 10 ms and the calls round differently: msleep(1234) drops to 123 ticks and ends at
    // 1230, while acquireFor(1234) goes up to 124 ticks and ends at 1240, and receiveFor(15) ends
    // at 20. The other limits are whole ticks already and end exactly.
    const Case cases[] = {
        {"msleep, in whole ticks", 1230, [] { fiber::msleep(1234); }},
        {"a timed wait", 2500,
         [] {
             fiber::Signal never;
             EXPECT_EQ(fiber::waitFor(&never, 2500u), nullptr);
         }},
        {"accept", 3000,
         [] {
             // Port 0 lets the system pick a free port; nobody connects, so accept can only run
             // into its limit.
             int listener = fiber::listenTcp("127.0.0.1", 0);
             EXPECT_EQ(fiber::accept(listener, 3000), fiber::waitEnded);
             fiber::fbclose(listener);
         }},
        {"a write to a full socket pair", 3500,
         [] {
             SocketPair pair;
             char block[4096] = {};
             // Both ends are non-blocking, so this loop stops with a failed write once the buffer
             // is full. Nobody reads the other end, which leaves the timed write nothing but its
             // limit to end on.
             while (write(pair[0], block, sizeof block) > 0) {
             }
             EXPECT_EQ(fiber::write(pair[0], block, sizeof block, 3500), fiber::waitEnded);
         }},
        {"a Stream's line", 4000,
         [] {
             SocketPair pair;
             // The dup gives the stream a descriptor number of its own, distinct from the one the
             // pair closes in its destructor.
             fiber::Stream stream(dup(pair[0]));
             std::string line;
             EXPECT_EQ(stream.readLine(line, 100, 4000), fiber::waitEnded);
         }},
        {"a kel timer", 450,
         [] {
             fiber::Signal fired;
             // addTimer counts in ticks, so 45 means 450 ms. The signal lives on this fiber's
             // stack and stays valid for the callback because waitFor below, having no limit,
             // returns only once it is woken.
             kel::getRunner()->addTimer(
                 &fired, [](void* s) { static_cast<fiber::Signal*>(s)->wakeupAll(); }, 45);
             fiber::waitFor(&fired);
         }},
        {"a semaphore, rounded up to whole ticks", 1240,
         [] {
             fiber::Semaphore none(0);
             EXPECT_FALSE(none.acquireFor(1234));
         }},
        {"a channel's receive, rounded up", 20,
         [] {
             fiber::Channel<int> empty(1);
             EXPECT_EQ(empty.receiveFor(15), std::nullopt);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualTime time;
        fiber::MultifiberLooper looper;
        unsigned long long endedAt = 0;
        startFiber([&] {
            c.wait();
            endedAt = fiber::nowMs();
            looper.shutdown();
        });
        looper.run();
        EXPECT_EQ(endedAt, c.endsAt);
    }
}

// A handler that keeps what it is asked; answerLater() answers the last one.
struct KeepingHandler : kel::Handler {
    kel::message kept;
    // A new request overwrites the kept one, so after two requests only the second can still be
    // answered. scene() relies on this.
    void handle(const kel::message& m) override { kept = m; }
    void answerLater() {
        kel::message answer;
        answer.setUnsigned(1, 42);
        reply(kept, answer);
    }
};

// The real bus routes requests to handlers under virtual time, and post
// limits run on it.
TEST_F(VirtualTimeTest, ExchangeEndsWithTheReplyOrTimedOutAtItsLimit) {
    struct Case {
        unsigned int to;
        bool answered;
        unsigned long long endsAt;
    };
    // The exchange's limit is 6000. The silent handler lets it run out there; the other replies at
    // 2000 and ends it early.
    for (Case c : {Case{silentId, false, 6000}, Case{laterId, true, 2000}}) {
        SCOPED_TRACE(c.to);
        VirtualTime time;
        fiber::MultifiberLooper looper;
        KeepingHandler silent, later;
        looper.addHandler(silentId, &silent);
        looper.addHandler(laterId, &later);
        kel::message answer;
        unsigned long long endedAt = 0;
        startFiber([&] {
            kel::message m;
            m.setTo(c.to).setCommand(kel::CmdGet);
            answer = fiber::exchangeMessage(m, 6000);
            endedAt = fiber::nowMs();
            looper.shutdown();
        });
        startFiber([&] {
            fiber::msleep(2000);
            // Runs in the silent case too, where this handler was never asked and replies to an
            // empty message; the pending exchange must still last until 6000.
            later.answerLater();
        });
        looper.run();
        EXPECT_EQ(answer.isError(), !c.answered);
        EXPECT_EQ(c.answered ? answer.getUnsigned(1) : answer.errorCode(),
                  c.answered ? 42u : timeoutCode);
        EXPECT_EQ(endedAt, c.endsAt);
    }
}

TEST_F(VirtualTimeTest, ManualTimeMovesOnlyByAdvanceAndStopsAtEachTimer) {
    VirtualTime time(VirtualTime::Advance::manual);
    fiber::MultifiberLooper looper;
    bool slept = false;
    unsigned long long wokeAt = 0;
    startFiber([&] {
        fiber::msleep(1000);
        slept = true;
        wokeAt = fiber::nowMs();
    });
    startFiber([&] {
        // advance() returns only after the fibers it woke have run: the sleeper is still asleep
        // after 999, and one more millisecond reaches 1000 and has set slept by the time the call
        // returns.
        time.advance(999);
        EXPECT_FALSE(slept);
        EXPECT_EQ(time.now(), 999u);
        time.advance(1);
        EXPECT_TRUE(slept);
        EXPECT_EQ(time.now(), 1000u);
        // Advancing by nothing is allowed and leaves the clock where it is.
        time.advance(0);
        EXPECT_EQ(time.now(), 1000u);
        looper.shutdown();
    });
    looper.run();
    EXPECT_EQ(wokeAt, 1000u);
}

// What five fibers with sleeps, timed waits, a signal and an exchange do,
// as "virtual ms: event" lines.
std::vector<std::string> scene() {
    VirtualTime time;
    fiber::MultifiberLooper looper;
    KeepingHandler handler;
    looper.addHandler(laterId, &handler);
    std::vector<std::string> events;
    auto note = [&](const char* what) {
        events.push_back(std::to_string(fiber::nowMs()) + ": " + what);
    };
    fiber::Signal go;
    int finished = 0;
    auto end = [&] {
        // Only the last of the five fibers stops the loop; an earlier shutdown would cut off the
        // events of the others.
        if (++finished == 5) looper.shutdown();
    };
    startFiber([&] {
        for (unsigned int ms : {30u, 5u, 70u}) {
            fiber::msleep(ms);
            note("a slept");
        }
        end();
    });
    startFiber([&] {
        note(fiber::waitFor(&go, 50u) ? "b got go" : "b gave up");
        // The first wait gives up at 50, so this one runs from 50 to 550 and is met by the wake-up
        // at 100.
        note(fiber::waitFor(&go, 500u) ? "b got go" : "b gave up");
        end();
    });
    startFiber([&] {
        fiber::msleep(100);
        note("c fires go");
        go.wakeupAll();
        end();
    });
    startFiber([&] {
        kel::message m;
        m.setTo(laterId).setCommand(kel::CmdGet);
        note(fiber::exchangeMessage(m, 300).isError() ? "d timed out" : "d answered");
        // The first exchange times out at 300. This one could last until 600, but the answer at
        // 370 reaches it, since the handler now keeps the second request.
        note(fiber::exchangeMessage(m, 300).isError() ? "d timed out" : "d answered");
        end();
    });
    startFiber([&] {
        // Due at 30 together with the first sleep of fiber a, so the scene also covers the order
        // of timers that end at the same moment.
        fiber::msleep(30);
        note("e slept");
        // 30 + 340 puts the answer at 370, after the first exchange has ended and within the
        // second.
        fiber::msleep(340);
        note("e answers");
        handler.answerLater();
        end();
    });
    looper.run();
    return events;
}

TEST_F(VirtualTimeTest, TheSameSceneGivesTheSameEventsOnEveryRun) {
    std::vector<std::string> first = scene();
    EXPECT_EQ(first.front(), "30: a slept");
    EXPECT_EQ(first.back(), "370: d answered");
    int differing = 0;
    // Counts differing runs, so a failure reports one number rather than up to 999 separate ones.
    for (int run = 1; run < 1000; ++run) differing += scene() != first;
    EXPECT_EQ(differing, 0);
}

// With no timer pending the pass waits for real descriptors, and the clock
// stands still.
TEST_F(VirtualTimeTest, WithoutTimersTheLoopWaitsForRealDescriptors) {
    VirtualTime time;
    fiber::MultifiberLooper looper;
    SocketPair pair;
    int result = 0;
    startFiber([&] {
        char byte;
        // A limit of 0 means none, so no timer is pending and the clock has nothing to jump to.
        result = fiber::read(pair[0], &byte, 1, 0);
        looper.shutdown();
    });
    // A real thread with a real sleep is needed: a fiber's msleep would itself be a timer and
    // would move the virtual clock.
    std::thread writer([&] {
        usleep(20000);
        pair.send(1);
    });
    looper.run();
    writer.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(time.now(), 0u);
}

TEST_F(VirtualTimeTest, MisuseIsACheckedErrorThatSaysSo) {
    struct Case {
        const char* says;
        std::function<void()> misuse;
    };
    const Case cases[] = {
        {"a second VirtualTime while one exists", [] { VirtualTime first, second; }},
        {"VirtualTime built while the loop runs",
         [] {
             fiber::MultifiberLooper looper;
             startFiber([] {
                 // Sleeping first makes sure the constructor is reached from inside the running
                 // loop, when the timer fires.
                 fiber::msleep(10);
                 VirtualTime late;
             });
             looper.run();
         }},
        {"VirtualTime built while host timers are pending",
         [] {
             fiber::MultifiberLooper looper;
             // The loop is never run, so this timer is still pending when VirtualTime is built.
             looper.addTimer(
                 nullptr, [](void*) {}, 1);
             VirtualTime late;
         }},
        {"VirtualTime::advance called from the loop's own fiber",
         [] {
             VirtualTime time(VirtualTime::Advance::manual);
             time.advance(10);
         }},
        {"VirtualTime::advance while another fiber advances the clock",
         [] {
             VirtualTime time(VirtualTime::Advance::manual);
             fiber::MultifiberLooper looper;
             // The first advance has a stretch of time to cover and is still under way when the
             // second fiber calls; that overlap is the misuse.
             startFiber([&] { time.advance(10); });
             startFiber([&] { time.advance(10); });
             looper.run();
         }},
    };
    for (const Case& c : cases) testsupport::expectMisuse(c.misuse, c.says);
}

TEST_F(VirtualTimeTest, NowFollowsTheRealClockWithoutVirtualTime) {
    long long before = monotonicMs();
    // Read between two readings of the monotonic clock, so it must lie within them whatever the
    // machine's speed. The cast keeps the comparisons signed on both sides.
    long long now = static_cast<long long>(fiber::nowMs());
    EXPECT_LE(before, now);
    EXPECT_LE(now, monotonicMs());
}

}  // namespace
