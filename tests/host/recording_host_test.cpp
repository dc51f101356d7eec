// The recording host itself: what later tests rely on when they compare
// host calls and fire callbacks by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/kel.h"
#include "tests/support/recording_host.h"

namespace {

using testing::ElementsAre;
namespace rec = kel::recording;

// Callback context shared by the cases below. The callbacks get it back as void*, so the pointer
// registered must be a Hits*, and the object must live until the last callback is fired.
struct Hits {
    int calls = 0;
    unsigned int last = 0;
    static void socket(void* ctx, int, unsigned int events) {
        Hits* h = static_cast<Hits*>(ctx);
        ++h->calls;
        h->last = events;
    }
    static void timer(void* ctx) { ++static_cast<Hits*>(ctx)->calls; }
    static void reply(void* ctx, const kel::message& m, const kel::message&) {
        Hits* h = static_cast<Hits*>(ctx);
        ++h->calls;
        // Keeps field 1 of the first message, so a test can tell which reply arrived.
        h->last = m.getUnsigned(1);
    }
};

TEST(RecordingHost, RecordsSocketCallsInOrderWithTheirArguments) {
    kel::ThinRunner runner;
    Hits a;
    kel::getRunner()->addSocket(3, &a, Hits::socket, 1);
    kel::getRunner()->changeSocket(3, 5u);
    kel::getRunner()->changeSocket(3, &a, 4u);
    kel::getRunner()->removeSocket(3, &a);
    kel::getRunner()->removeSocket(3);
    EXPECT_THAT(rec::log(),
                ElementsAre("addSocket(3, 1)", "changeSocket(3, 5)", "changeSocket(3, ctx, 4)",
                            "removeSocket(3, ctx)", "removeSocket(3)"));
    // The log prints a context only as the word ctx, which keeps its strings the same from run to
    // run. The pointer itself has to be checked through calls().
    EXPECT_EQ(rec::calls()[0].ctx, &a);
    EXPECT_TRUE(rec::calls()[2].withCtx);
    EXPECT_FALSE(rec::calls()[1].withCtx);
    rec::clearCalls();
    EXPECT_TRUE(rec::calls().empty());
}

TEST(RecordingHost, FiresSocketsLikeTheRealRunner) {
    kel::ThinRunner runner;
    Hits reader, writer;
    runner.addSocket(4, &reader, Hits::socket, 1);
    runner.addSocket(4, &writer, Hits::socket, 4);
    // The mask of a descriptor is the union over its registrations: 1 | 4 = 5.
    EXPECT_EQ(rec::socketMask(4), 5u);
    EXPECT_EQ(rec::fireSocket(4, 1), 1);
    EXPECT_EQ(reader.calls, 1);
    EXPECT_EQ(writer.calls, 0);
    // 16 is in neither mask, yet both callbacks run, and each is handed its own mask (1 and 4)
    // instead of 16. The return value is the number of callbacks run.
    EXPECT_EQ(rec::fireSocket(4, 16), 2) << "hang-up reaches both";
    EXPECT_EQ(reader.last, 1u);
    EXPECT_EQ(writer.last, 4u);
    // The context form takes away the reader alone; the descriptor-only form further down clears
    // what is left, so firing then reaches nobody.
    runner.removeSocket(4, &reader);
    EXPECT_EQ(rec::sockets().size(), 1u);
    EXPECT_EQ(rec::sockets()[0].ctx, &writer);
    runner.removeSocket(4);
    EXPECT_EQ(rec::fireSocket(4, 5), 0);
}

TEST(RecordingHost, TimersAreNamedBySerialAndFiredByHand) {
    kel::ThinRunner runner;
    Hits h;
    kel::TimerPtr t1 = runner.addTimer(&h, Hits::timer, 25);
    // A delay of 0 does not fire inside addTimer either; the count is still 0 until fireTimer is
    // called.
    kel::TimerPtr t2 = runner.addTimer(&h, Hits::timer, 0);
    EXPECT_NE(t1, nullptr);
    EXPECT_EQ(h.calls, 0);
    EXPECT_TRUE(rec::fireTimer(t2));
    EXPECT_FALSE(rec::fireTimer(t2)) << "fires once";
    runner.removeTimer(t1);
    runner.removeTimer(t2);  // after it fired: recorded, but not pending
    EXPECT_THAT(rec::log(), ElementsAre("addTimer(25) -> #1", "addTimer(0) -> #2",
                                        "removeTimer(#1)", "removeTimer(#2)"));
    // pending records the state at the moment of removal: t1 had not fired, t2 had.
    EXPECT_TRUE(rec::calls()[2].pending);
    EXPECT_FALSE(rec::calls()[3].pending);
    EXPECT_TRUE(rec::timers().empty());
    EXPECT_EQ(h.calls, 1);
}

TEST(RecordingHost, VirtualClockFiresTimersInDueOrder) {
    kel::ThinRunner runner;
    Hits h;
    runner.addTimer(&h, Hits::timer, 10);
    runner.addTimer(&h, Hits::timer, 5);
    // One unit of delay is 10 on the virtual clock: the timer added second, with delay 5, is due
    // at 50, so 49 fires nothing and 1 more fires it. The one with delay 10 is due at 100, where
    // run() leaves the clock.
    EXPECT_EQ(rec::advance(49), 0);
    EXPECT_EQ(rec::advance(1), 1);
    EXPECT_EQ(rec::now(), 50u);
    runner.run();  // advances to the last timer, then nothing is left: returns
    EXPECT_EQ(h.calls, 2);
    EXPECT_EQ(rec::now(), 100u);
}

TEST(RecordingHost, PostsAreRecordedAndAnsweredByHand) {
    struct Looper : kel::Looper {
        Looper() : kel::Looper(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12) {}
    } looper;
    EXPECT_THAT(rec::looperValues(), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12));
    EXPECT_EQ(kel::getLooper(), &looper);
    // Looper derives from ThinRunner, so one object answers both getRunner() and getLooper().
    EXPECT_EQ(kel::getRunner(), static_cast<kel::ThinRunner*>(&looper));
    Hits h;
    kel::message m = kel::message().setTo(2);
    // Fixes the id of the next post; later ones count up from it, hence 40 and then 41.
    rec::setNextPostId(40);
    unsigned int id = kel::getLooper()->postMessage(m, &h, Hits::reply, kel::message(), 250);
    EXPECT_EQ(id, 40u);
    unsigned int other = kel::getLooper()->postMessage(m, &h, Hits::reply, kel::message(), 0);
    kel::getLooper()->cancelPost(other);
    EXPECT_THAT(rec::log(), ElementsAre("postMessage({to=2}, 250) -> 40",
                                        "postMessage({to=2}, 0) -> 41", "cancelPost(41)"));
    // Cancelling drops post 41 from the pending list, while the log keeps all three calls.
    ASSERT_EQ(rec::posts().size(), 1u);
    EXPECT_TRUE(rec::replyPost(40, kel::message().setUnsigned(1, 9)));
    // The first reply used up post 40, so a second one finds nothing, returns false and leaves h
    // untouched.
    EXPECT_FALSE(rec::replyPost(40, kel::message()));
    EXPECT_EQ(h.calls, 1);
    EXPECT_EQ(h.last, 9u);
}

TEST(RecordingHost, LoopRunsHooksAsksSleepTimeAndDispatchesQueuedMessages) {
    struct Looper : kel::Looper {
        std::vector<std::string> trace;
        Looper() : kel::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) {}
        void dispatchMessage(kel::message& m) override {
            // The base body picks the handler from the command. The trace entry is added after it
            // returns, so cmdGet comes before dispatched.
            kel::Looper::dispatchMessage(m);
            trace.push_back("dispatched");
        }
        void cmdGet(const kel::message&) override { trace.push_back("cmdGet"); }
    } looper;
    struct Hook {
        static void fn(void* ctx) { static_cast<Looper*>(ctx)->trace.push_back("hook"); }
    };
    // The hook casts its context back to Looper*, so that is the type of pointer to pass here.
    looper.addBeforeSleep(&looper, Hook::fn);
    EXPECT_EQ(rec::beforeSleepCount(), 1u);
    rec::queueMessage(kel::message().setCommand(kel::CmdGet));
    looper.runOnce();
    EXPECT_EQ(looper.trace, (std::vector<std::string>{"hook", "cmdGet", "dispatched"}));
    EXPECT_THAT(rec::baseSleepTimeCalls(), ElementsAre(0u));
    // Replaces the answer of the base sleepTime; the argument is still recorded, so 123 joins the
    // 0 from runOnce.
    rec::setBaseSleepTime([](unsigned int) { return 0u; });
    EXPECT_EQ(looper.sleepTime(123), 0u);
    EXPECT_THAT(rec::baseSleepTimeCalls(), ElementsAre(0u, 123u));
}

TEST(RecordingHost, NewRunnerStartsAfresh) {
    {
        // This runner ends with a call on record and a socket still registered. Neither may carry
        // over to the next runner, or one test's calls would show up in another's log.
        kel::ThinRunner runner;
        Hits h;
        runner.addSocket(1, &h, Hits::socket, 1);
    }
    kel::ThinRunner runner;
    EXPECT_TRUE(rec::calls().empty());
    EXPECT_TRUE(rec::sockets().empty());
}

}  // namespace
