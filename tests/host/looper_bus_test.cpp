// The message bus of the real looper: routing, replies, time limits,
// cancellation and the handler's dispatch by command.
#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <vector>

#include "host/kel.h"
#include "tests/support/clock.h"

namespace {

using testsupport::monotonicMs;

// kService is the id the fixture registers its service under; kValue is a key inside messages.
constexpr unsigned int kService = 7;
constexpr unsigned int kValue = 1;

// A handler that answers CmdGet at once, keeps CmdSet for a later reply and
// leaves the rest to the defaults.
struct Service : kel::Handler {
    std::vector<std::string> seen;
    // Copies of the requests, kept so that a test can answer them after the handler has returned.
    std::vector<kel::message> held;
    void cmdGet(const kel::message& m) override {
        seen.push_back("get");
        // Adding one shows that the request's value arrived: 41 sent gives 42 back, where an echo
        // or a default would not.
        reply(m, kel::message().setUnsigned(kValue, m.getUnsigned(kValue) + 1));
    }
    void cmdSet(const kel::message& m) override {
        seen.push_back("set");
        held.push_back(m);
    }
    void cmdGetObj(const kel::message& m, unsigned int object) override {
        seen.push_back("getObj " + std::to_string(object));
        reply(m, kel::message());
    }
    void handleBrkpath(const kel::message&) override { seen.push_back("brkpath"); }
};

// Collects what the callbacks receive. Both vectors grow together, so got[i] and extras[i] come
// from the same callback.
struct Replies {
    std::vector<kel::message> got;
    std::vector<kel::message> extras;
    static void cb(void* ctx, const kel::message& reply, const kel::message& extra) {
        Replies* r = static_cast<Replies*>(ctx);
        r->got.push_back(reply);
        r->extras.push_back(extra);
    }
};

struct Bus : testing::Test {
    struct Looper : kel::Looper {
        // Counts requests, one-way messages and replies alike, since all of them pass through
        // dispatchMessage.
        int dispatched = 0;
        Looper() : kel::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) {}
        // Never block in these tests for more than 10 ms at a time.
        unsigned int sleepTime(unsigned int t) override { return t < 10 ? t : 10; }
        void dispatchMessage(kel::message& m) override {
            ++dispatched;
            kel::Looper::dispatchMessage(m);
        }
    } looper;
    Service service;
    Replies replies;
    kel::message none;

    // A failed registration stops the test here, before its body runs against a missing service.
    void SetUp() override { ASSERT_TRUE(looper.addHandler(kService, &service)); }
    // Takes the message by value so that the temporary built by request() can be passed straight
    // in. The callbacks of these posts all write to the shared replies.
    unsigned int post(kel::message m, unsigned int ms = 0,
                      const kel::message& extra = kel::message()) {
        return looper.postMessage(m, &replies, Replies::cb, extra, ms);
    }
    kel::message request(unsigned int cmd, unsigned int to = kService) {
        return kel::message().setTo(to).setCommand(cmd);
    }
    // Passes until n replies came or ms passed.
    void runFor(std::size_t n, long long ms = 2000) {
        // Running out of time fails nothing here, so callers check the count themselves. Tests
        // that expect no callback rely on this loop using up its whole time.
        long long end = monotonicMs() + ms;
        while (replies.got.size() < n && monotonicMs() < end) looper.runOnce();
    }
    void passes(int n) {
        for (int i = 0; i < n; ++i) looper.runOnce();
    }
};

TEST_F(Bus, ReplyAtOnceReachesTheCallbackWithTheExtraMessage) {
    kel::message extra = kel::message().setString(1, "mine");
    unsigned int id = post(request(kel::CmdGet).setUnsigned(kValue, 41), 0, extra);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, kel::Handler::noPost);
    EXPECT_TRUE(replies.got.empty()) << "no callback inside postMessage";
    runFor(1);
    ASSERT_EQ(replies.got.size(), 1u);
    EXPECT_EQ(replies.got[0], kel::message().setUnsigned(kValue, 42));
    EXPECT_EQ(replies.extras[0], extra);
    EXPECT_EQ(service.seen, std::vector<std::string>{"get"});
    // More passes give a wrongly repeated callback the chance to show.
    passes(3);
    EXPECT_EQ(replies.got.size(), 1u) << "exactly one callback";
}

TEST_F(Bus, ReplyLaterFromOutsideTheHandler) {
    post(request(kel::CmdSet));
    passes(2);
    ASSERT_EQ(service.held.size(), 1u);
    EXPECT_TRUE(replies.got.empty());
    // The held copy is enough to route the answer back to its post. The first reply carries true
    // and the second false, so the value received tells which one won.
    service.reply(service.held[0], kel::message().setBool(2, true));
    service.reply(service.held[0], kel::message().setBool(2, false));  // a second reply is dropped
    runFor(1);
    passes(2);
    ASSERT_EQ(replies.got.size(), 1u);
    EXPECT_TRUE(replies.got[0].getBool(2));
}

TEST_F(Bus, ErrorRepliesForUnknownDestinationUnknownCommandAndRefusal) {
    struct Case {
        const char* what;
        kel::message m;
        unsigned int code;
    };
    // Denies this one command only, so the other cases still reach their own errors.
    service.policy().deny(kel::CmdAddObj);
    Case cases[] = {
        {"unknown destination", request(kel::CmdGet, 99), kel::ErrNoDestination},
        {"unknown command", request(77), kel::ErrUnknownCommand},
        {"default body", request(kel::CmdGetAll), kel::ErrUnknownCommand},
        {"looper-only command at a handler", request(kel::CmdShutdown), kel::ErrUnknownCommand},
        {"denied by policy", request(kel::CmdAddObj), kel::ErrNotAllowed},
    };
    for (Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Cleared for each case; otherwise runFor(1) would return at once on the previous case's
        // reply.
        replies.got.clear();
        post(k.m);
        runFor(1);
        ASSERT_EQ(replies.got.size(), 1u);
        EXPECT_TRUE(replies.got[0].isError());
        EXPECT_EQ(replies.got[0].errorCode(), k.code);
    }
    EXPECT_TRUE(service.seen.empty()) << "no operation of the service ran";
}

TEST_F(Bus, HandleDispatchesByCommandWithArguments) {
    post(request(kel::CmdGetObj).setUnsigned(kel::KeyObject, 5));
    // Sent one-way, so it brings no reply and runFor(1) below counts only the answer to CmdGetObj.
    kel::message brk = request(kel::CmdBrkpath);
    looper.sendMessage(brk);
    runFor(1);
    passes(1);
    EXPECT_EQ(service.seen, (std::vector<std::string>{"getObj 5", "brkpath"}));
}

TEST_F(Bus, TimeLimitGivesOneTimeoutErrorAndALateReplyIsDropped) {
    long long start = monotonicMs();
    // The service holds CmdSet without answering, so only the limit can end this post.
    post(request(kel::CmdSet), 30);
    runFor(1);
    long long elapsed = monotonicMs() - start;
    ASSERT_EQ(replies.got.size(), 1u);
    EXPECT_EQ(replies.got[0], kel::errorMsg(kel::ErrTimeout, ""));
    EXPECT_GE(elapsed, 30);
    ASSERT_EQ(service.held.size(), 1u);
    // The post has already ended with its timeout, so this reply finds nothing to call and the
    // count stays at one.
    service.reply(service.held[0], kel::message());
    passes(3);
    EXPECT_EQ(replies.got.size(), 1u);
}

TEST_F(Bus, LimitZeroMeansNoLimit) {
    post(request(kel::CmdSet), 0);
    // No reply is expected, so this runs for the full 150 ms.
    runFor(1, 150);
    EXPECT_TRUE(replies.got.empty());
}

TEST_F(Bus, CancelledPostGetsNoCallback) {
    // Cancelled before delivery, after delivery, and with its reply queued.
    // The limits leave room for a pass that a loaded, emulated machine
    // stalls: a time-out that came before the cancel would be no fault.
    unsigned int before = post(request(kel::CmdGet), 400);
    // Nothing has run yet, so the request is still in the queue when its post is cancelled.
    looper.cancelPost(before);
    unsigned int held = post(request(kel::CmdSet), 400);
    // Delivers the CmdSet request, which the service keeps; the next cancel therefore comes after
    // delivery.
    passes(1);
    looper.cancelPost(held);
    // The handler answers, then the post is cancelled with its reply queued.
    struct AnswerThenCancel : kel::Handler {
        void handle(const kel::message& m) override {
            reply(m, kel::message());
            // Called in the same handler as the reply, so the reply is queued but not yet
            // dispatched when the post goes away.
            cancelPost(m.postId());
        }
    } answerThenCancel;
    constexpr unsigned int kAnswerThenCancel = 8;
    looper.addHandler(kAnswerThenCancel, &answerThenCancel);
    post(request(kel::CmdGet, kAnswerThenCancel));
    // Longer than the 400 ms limits, so a cancelled post whose limit was still running would show
    // up as a timeout callback.
    runFor(1, 600);
    EXPECT_TRUE(replies.got.empty());
    looper.cancelPost(12345);  // unknown ids are ignored
}

TEST_F(Bus, DestroyedPosterGetsNoCallback) {
    {
        // Destroyed at the end of this block, before the looper has made a pass. Neither the
        // service's answer nor the 20 ms limit may then reach the callback.
        kel::Handler poster;
        kel::message m = request(kel::CmdGet);
        poster.postMessage(m, &replies, Replies::cb, none, 20);
    }
    runFor(1, 150);
    EXPECT_TRUE(replies.got.empty());
    EXPECT_EQ(service.seen.size(), 1u) << "the request itself was delivered";
}

TEST_F(Bus, RepliesGoThroughThePostersHandleReply) {
    struct Poster : kel::Handler {
        int replies = 0;
        void handleReply(const kel::message& m) override {
            ++replies;
            // The base version is left to call the callback, so an override that does not forward
            // would swallow the reply.
            kel::Handler::handleReply(m);
        }
    } poster;
    kel::message m = request(kel::CmdGet);
    poster.postMessage(m, &replies, Replies::cb, none, 0);
    runFor(1);
    EXPECT_EQ(poster.replies, 1);
    EXPECT_EQ(replies.got.size(), 1u);
}

TEST_F(Bus, EveryQueuedMessageGoesThroughDispatchMessageOnce) {
    kel::message oneWay = request(kel::CmdBrkpath);
    looper.sendMessage(oneWay);
    looper.sendMessage(oneWay);
    post(request(kel::CmdGet));
    passes(1);
    // Two one-way messages, one request and its reply make four.
    EXPECT_EQ(looper.dispatched, 4) << "the reply, queued in the phase, in the same phase";
    passes(2);
    EXPECT_EQ(looper.dispatched, 4);
}

TEST_F(Bus, FilterMessageRefusesRequests) {
    struct Picky : kel::Looper {
        Picky() : kel::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) {}
        // Returning false refuses the message. The poster still gets an answer, an ErrNotAllowed
        // error, and the handler is not called.
        bool filterMessage(const kel::message& m) override { return m.command() != kel::CmdGet; }
        unsigned int sleepTime(unsigned int t) override { return t < 10 ? t : 10; }
    };
    // A second looper replaces the first as the process's looper.
    Picky picky;
    Service other;
    picky.addHandler(kService, &other);
    kel::message m = request(kel::CmdGet);
    picky.postMessage(m, &replies, Replies::cb, none, 0);
    // Driven by hand, because runFor and passes run the fixture's looper and not this one.
    for (int i = 0; i < 3; ++i) picky.runOnce();
    ASSERT_EQ(replies.got.size(), 1u);
    EXPECT_EQ(replies.got[0].errorCode(), unsigned(kel::ErrNotAllowed));
    EXPECT_TRUE(other.seen.empty());
}

TEST_F(Bus, HandlerIdsAreUniqueAndTheLooperHasItsOwn) {
    Service second;
    // The refused registration leaves the first handler in place; the id can be taken again only
    // after removeHandler.
    EXPECT_FALSE(looper.addHandler(kService, &second));
    EXPECT_EQ(looper.findHandler(kService), &service);
    EXPECT_EQ(looper.findHandler(looper.id()), &looper);
    looper.removeHandler(kService);
    EXPECT_EQ(looper.findHandler(kService), nullptr);
    EXPECT_TRUE(looper.addHandler(kService, &second));
}

TEST_F(Bus, ShutdownCommandEndsRunAndIsAnswered) {
    // Addressed to the looper's own id; a plain handler answers this command with
    // ErrUnknownCommand.
    post(request(kel::CmdShutdown, looper.id()));
    looper.run();  // returns once the command is handled
    // The answer may still be queued when run returns; if it has already arrived, this makes no
    // further pass.
    runFor(1);
    ASSERT_EQ(replies.got.size(), 1u);
    EXPECT_FALSE(replies.got[0].isError());
}

TEST_F(Bus, HostExchangeMessageIsNotOfferedAndSendsNothing) {
    kel::message m = request(kel::CmdGet);
    kel::message r = looper.exchangeMessage(m, 100);
    EXPECT_EQ(r.errorCode(), unsigned(kel::ErrNotSupported));
    // Had the request been queued despite the error, these passes would deliver it and the service
    // would record it.
    passes(2);
    EXPECT_TRUE(service.seen.empty());
}

TEST_F(Bus, DefaultBodiesOfTheInterface) {
    EXPECT_EQ(service.getObject(3), kel::message());
    kel::message get = request(kel::CmdGet);
    EXPECT_TRUE(service.checkPolicy(get));
    // Commands are allowed until denied, so the same message passes the check before this line and
    // fails it after.
    service.policy().deny(kel::CmdGet);
    EXPECT_FALSE(service.checkPolicy(get));
    EXPECT_FALSE(service.shouldNotify(get, get));
    kel::message data;
    looper.savePermData(data);
    EXPECT_TRUE(data.empty());
}

// A plain TEST, since the fixture would create a looper and the post would then have somewhere to
// go.
TEST(BusWithoutLooper, PostMessageReturnsNoPost) {
    kel::Handler h;
    kel::message m;
    Replies r;
    EXPECT_EQ(h.postMessage(m, &r, Replies::cb, kel::message(), 0), kel::Handler::noPost);
}

}  // namespace
