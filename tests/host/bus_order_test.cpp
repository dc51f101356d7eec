// The order the bus promises: queue order, messages queued during a phase
// dispatched in it up to its bound, and post limits passing in due order
// with no timer left behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/kel.h"
#include "tests/support/clock.h"

namespace {

using testsupport::monotonicMs;

// Handler ids used as message destinations. A test that needs one more handler must pick an id
// outside 4 to 6, as Flooder does with 7. kName is a string key inside a message, so its number
// may overlap with handler ids.
constexpr unsigned int kEcho = 4;
constexpr unsigned int kChain = 5;
constexpr unsigned int kSilent = 6;
constexpr unsigned int kName = 1;

// Writes each message's name to log before the base class dispatches it, so the log is the
// dispatch order even for messages whose handler does nothing.
struct Looper : kel::Looper {
    std::vector<std::string> log;
    explicit Looper(unsigned int maxPerPass = 0)
        : kel::Looper(0, maxPerPass, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) {}
    // Caps a wait at 10 ms, so runOnce comes back soon and loops that watch a deadline get to
    // check it.
    unsigned int sleepTime(unsigned int t) override { return t < 10 ? t : 10; }
    void dispatchMessage(kel::message& m) override {
        log.push_back((m.isReply() ? "reply " : "") + m.getString(kName));
        kel::Looper::dispatchMessage(m);
    }
};

kel::message named(unsigned int to, const std::string& name) {
    return kel::message().setTo(to).setCommand(kel::CmdGet).setString(kName, name);
}

// Sends a one-way note, then answers.
struct Echo : kel::Handler {
    // The note is queued before the reply, which is why "note a" comes ahead of "reply a" in the
    // expected log.
    void handle(const kel::message& m) override {
        kel::message note = named(kSilent, "note " + m.getString(kName));
        kel::getLooper()->sendMessage(note);
        reply(m, kel::message().setString(kName, m.getString(kName)));
    }
};

// Sends itself the next link for ever.
struct Chain : kel::Handler {
    // Each link queues exactly one successor, so the queue never runs empty and only the bound of
    // a phase can end it.
    void handle(const kel::message&) override {
        kel::message next = named(kChain, "link");
        kel::getLooper()->sendMessage(next);
    }
};

struct Silent : kel::Handler {
    void handle(const kel::message&) override {}
};

// The handlers are fixture members while each looper is local to a test body, so the handlers
// outlive the looper they are attached to.
struct BusOrder : testing::Test {
    Echo echo;
    Chain chain;
    Silent silent;
    void attach(Looper& looper) {
        looper.addHandler(kEcho, &echo);
        looper.addHandler(kChain, &chain);
        looper.addHandler(kSilent, &silent);
    }
};

void ignoreReply(void*, const kel::message&, const kel::message&) {}

TEST_F(BusOrder, RepliesAndMessagesQueuedInAPhaseFollowInItInQueueOrder) {
    Looper looper;
    attach(looper);
    for (const char* name : {"a", "b"}) {
        kel::message m = named(kEcho, name);
        looper.postMessage(m, nullptr, ignoreReply, kel::message(), 0);
    }
    looper.runOnce();
    // Dispatching "a" puts its note and reply behind "b", which is already queued; "b" then adds
    // its own two behind those. All six go in one pass.
    EXPECT_EQ(looper.log,
              (std::vector<std::string>{"a", "b", "note a", "reply a", "note b", "reply b"}));
    EXPECT_EQ(looper.queuedMessages(), 0u);
    EXPECT_EQ(looper.pendingPosts(), 0u);
}

TEST_F(BusOrder, APhaseEndsAtItsBoundSoAHandlerThatKeepsSendingCannotHoldTheRunner) {
    struct Case {
        unsigned int maxPerPass;
        std::size_t perPass;
    };
    // 0: 32 times what the phase began with, plus 256.
    for (Case k : {Case{0, 32 * 1 + 256}, Case{5, 5}}) {
        SCOPED_TRACE(k.maxPerPass);
        // With one message queued at the start, the default bound is 32 * 1 + 256 = 288. The
        // second pass also starts with one message, so the totals are 288 then 576, or 5 then 10
        // with the explicit bound.
        Looper looper(k.maxPerPass);
        attach(looper);
        kel::message first = named(kChain, "link");
        looper.sendMessage(first);
        looper.runOnce();
        EXPECT_EQ(looper.log.size(), k.perPass);
        // The last link dispatched has queued its successor, which waits for the next pass.
        EXPECT_EQ(looper.queuedMessages(), 1u);
        looper.runOnce();
        EXPECT_EQ(looper.log.size(), 2 * k.perPass);
        looper.removeHandler(kChain);
    }
}

// A message is dispatched where it lies in the queue; one that a handler
// makes grow meanwhile must leave it whole.
TEST_F(BusOrder, AHandlerThatMakesTheQueueGrowStillSeesItsMessageWhole) {
    struct Flooder : kel::Handler {
        std::string seen;
        void handle(const kel::message& m) override {
            for (int i = 0; i < 100; ++i) {
                kel::message note = named(kSilent, "note");
                kel::getLooper()->sendMessage(note);
            }
            // Read only after the 100 sends: if the growing queue moved or freed the message, the
            // name would no longer match here.
            seen = m.getString(kName);
        }
    } flooder;
    constexpr unsigned int kFlooder = 7;
    Looper looper;
    attach(looper);
    looper.addHandler(kFlooder, &flooder);
    kel::message m = named(kFlooder, std::string(200, 'x'));
    looper.sendMessage(m);
    looper.runOnce();
    EXPECT_EQ(flooder.seen, std::string(200, 'x'));
    // The flooder's own message plus its 100 notes, well within the default bound of 288 for one
    // pass.
    EXPECT_EQ(looper.log.size(), 101u);
}

TEST_F(BusOrder, WhatTheHooksQueueIsDispatchedBeforeTheWaitAndItsEvents) {
    Looper looper;
    attach(looper);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The pipe is readable before the pass begins, so "readable" coming second shows that the
    // hook's message did not have to wait for the events.
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    looper.addSocket(
        fds[0], &looper.log,
        [](void* log, int, unsigned int) {
            static_cast<std::vector<std::string>*>(log)->push_back("readable");
        },
        kel::Readable);
    looper.addBeforeSleep(nullptr, [](void*) {
        kel::message m = named(kSilent, "from a hook");
        kel::getLooper()->sendMessage(m);
    });
    looper.runOnce();
    EXPECT_EQ(looper.log, (std::vector<std::string>{"from a hook", "readable"}));
    // Taken out of the looper before the descriptor is closed, so the looper is not left watching
    // a closed or reused number.
    looper.removeSocket(fds[0]);
    close(fds[0]);
    close(fds[1]);
}

struct Timeouts {
    std::vector<std::string> order;
    std::vector<long long> after;
    // Taken before any post is made, so a measured time can't be shorter than the limit it belongs
    // to.
    long long start = monotonicMs();
    // The context pointer of one post. It must stay alive until the callback has run or the post
    // is cancelled.
    struct Entry {
        Timeouts* all;
        std::string name;
    };
    static void cb(void* ctx, const kel::message& reply, const kel::message&) {
        auto* e = static_cast<Entry*>(ctx);
        EXPECT_EQ(reply, kel::errorMsg(kel::ErrTimeout, ""));
        e->all->order.push_back(e->name);
        e->all->after.push_back(monotonicMs() - e->all->start);
    }
};

TEST_F(BusOrder, LimitsPassInDueOrderWhateverOrderThePostsWereMadeIn) {
    Looper looper;
    attach(looper);
    Timeouts t;
    Timeouts::Entry slow{&t, "slow 80"}, fast{&t, "fast 30"}, dropped{&t, "cancelled 30"},
        second{&t, "second 30"};
    auto postSilent = [&](Timeouts::Entry& e, unsigned int ms) {
        kel::message m = named(kSilent, e.name);
        return looper.postMessage(m, &e, Timeouts::cb, kel::message(), ms);
    };
    // Posted first but due last. The 30 ms posts share one limit, so among them the order of
    // posting decides.
    postSilent(slow, 80);
    unsigned int cancelled = postSilent(dropped, 30);
    postSilent(fast, 30);
    postSilent(second, 30);
    // Had it stayed pending, this post would be the first to time out, ahead of "fast 30".
    looper.cancelPost(cancelled);
    long long end = monotonicMs() + 5000;
    while (t.order.size() < 3 && monotonicMs() < end) looper.runOnce();
    ASSERT_EQ(t.order, (std::vector<std::string>{"fast 30", "second 30", "slow 80"}));
    EXPECT_GE(t.after[0], 30);
    EXPECT_GE(t.after[2], 80);
    EXPECT_EQ(looper.pendingTimers(), 0u) << "no timer of the bus once no limit is pending";
}

TEST_F(BusOrder, AnAnsweredLimitedPostLeavesNoTimer) {
    Looper looper;
    attach(looper);
    bool answered = false;
    kel::message m = named(kEcho, "a");
    looper.postMessage(
        m, &answered,
        [](void* flag, const kel::message&, const kel::message&) {
            *static_cast<bool*>(flag) = true;
        },
        kel::message(), 1000);
    // Request and reply are both dispatched in this pass, long before the 1000 ms limit, so the
    // missing timer was removed by the answer and did not expire.
    looper.runOnce();
    EXPECT_TRUE(answered);
    EXPECT_EQ(looper.pendingTimers(), 0u);
}

}  // namespace
