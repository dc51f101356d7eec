// Request and reply from fibers on the real host: handlers in the same
// looper that answer at once, later from a fiber of their own, or never.
// Elapsed times are checked only against lower bounds and generous upper
// bounds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include "tests/support/child.h"
#include "tests/support/looper_fixture.h"

using fiber::Fiber;
using testsupport::LooperTest;
using testsupport::monotonicMs;
using testsupport::runInChild;
using testsupport::startFiber;

namespace {

constexpr long long generous = 5000;
constexpr unsigned int keyValue = 1;
constexpr unsigned int keyDelay = 2;    // how long the fiber handler works, in ms
constexpr unsigned int keyForward = 3;  // the fiber handler asks this handler first
enum HandlerId : unsigned int { atOnce = 20, fromFiber = 21, silent = 22, fatal = 23 };

kel::message request(unsigned int to, unsigned int value, unsigned int delayMs = 0) {
    kel::message m;
    m.setTo(to).setCommand(kel::CmdGet).setUnsigned(keyValue, value).setUnsigned(keyDelay, delayMs);
    return m;
}

kel::message doubled(const kel::message& m) {
    kel::message reply;
    reply.setUnsigned(keyValue, 2 * m.getUnsigned(keyValue));
    return reply;
}

struct AtOnceHandler : kel::Handler {
    void handle(const kel::message& m) override { reply(m, doubled(m)); }
};

// Serves each request from a fiber of its own: it sleeps, optionally asks
// another handler, then answers.
struct FromFiberHandler : kel::Handler {
    int served = 0;
    void handle(const kel::message& m) override {
        ASSERT_TRUE(fiber::replyFromFiber(*this, m, [this](const kel::message& r) {
            fiber::msleep(r.getUnsigned(keyDelay));
            kel::message answer = doubled(r);
            if (unsigned int to = r.getUnsigned(keyForward)) {
                kel::message inner = request(to, answer.getUnsigned(keyValue));
                answer = fiber::exchangeMessage(inner, 1000);
            }
            ++served;
            return answer;
        }));
    }
};

struct SilentHandler : kel::Handler {
    int requests = 0;
    void handle(const kel::message&) override { ++requests; }
};

class ExchangeTest : public LooperTest {
protected:
    AtOnceHandler atOnceHandler;
    FromFiberHandler fromFiberHandler;
    SilentHandler silentHandler;

    void SetUp() override {
        ASSERT_TRUE(looper.addHandler(atOnce, &atOnceHandler));
        ASSERT_TRUE(looper.addHandler(fromFiber, &fromFiberHandler));
        ASSERT_TRUE(looper.addHandler(silent, &silentHandler));
    }
};

TEST_F(ExchangeTest, HandlerThatAnswersAtOnce) {
    kel::message limited, unlimited;
    startThenShutdown([&] {
        const kel::message m = request(atOnce, 7);
        limited = fiber::exchangeMessage(m, 1000);
        unlimited = fiber::exchangeMessage(request(atOnce, 7), 0);
    });
    ASSERT_TRUE(runLoop());
    EXPECT_EQ(limited, doubled(request(atOnce, 7)));
    EXPECT_EQ(unlimited, doubled(request(atOnce, 7)));
}

TEST_F(ExchangeTest, HandlerThatAnswersLaterFromAFiber) {
    kel::message reply, forwarded;
    long long elapsed = 0;
    startThenShutdown([&] {
        long long start = monotonicMs();
        kel::message m = request(fromFiber, 7, 50);
        reply = fiber::exchangeMessage(m, 2000);
        elapsed = monotonicMs() - start;
        kel::message chained = request(fromFiber, 7, 10);
        chained.setUnsigned(keyForward, atOnce);
        forwarded = fiber::exchangeMessage(chained, 2000);
    });
    ASSERT_TRUE(runLoop());
    EXPECT_EQ(reply, doubled(request(fromFiber, 7)));
    EXPECT_GE(elapsed, 50);
    EXPECT_LT(elapsed, generous);
    EXPECT_EQ(forwarded.getUnsigned(keyValue), 28u)
        << "the serving fiber exchanged a message itself";
    EXPECT_EQ(fromFiberHandler.served, 2);
}

TEST_F(ExchangeTest, HandlerThatNeverAnswersGivesTheErrorReplyAfterTheLimit) {
    kel::message reply;
    long long elapsed = 0;
    startThenShutdown([&] {
        long long start = monotonicMs();
        kel::message m = request(silent, 7);
        reply = fiber::exchangeMessage(m, 100);
        elapsed = monotonicMs() - start;
        // The host's own limit of the cancelled post passes meanwhile: its
        // callback must not come to the destroyed event.
        fiber::msleep(150);
    });
    ASSERT_TRUE(runLoop());
    // The wait's limit and the post's own, both 100 ms, race: either the wait
    // gives up or the host's time-out reply comes first. Both are the same.
    EXPECT_EQ(reply, kel::errorMsg(0x00FE000D, "")) << reply;
    EXPECT_GE(elapsed, 100);
    EXPECT_LT(elapsed, generous);
    EXPECT_EQ(silentHandler.requests, 1);
}

// Built on the heap so that a callback reaching the destroyed event is a
// use after free the sanitizers report.
TEST_F(ExchangeTest, AnAbandonedPostIsCancelledAndItsLimitNeverReachesTheEvent) {
    int later = 0;
    startThenShutdown([&] {
        kel::message m = request(silent, 7);
        auto event = std::make_unique<fiber::MessageReplyEvent>(m, 30);
        event.reset();  // pending: cancelled
        fiber::MessageReplyEvent probe(m, 30);
        later = fiber::waitFor(&probe, 200u) == nullptr
                    ? 0
                    : 1;  // the second post's own limit answers it
    });
    ASSERT_TRUE(runLoop());
    EXPECT_EQ(later, 1);
    EXPECT_EQ(silentHandler.requests, 2);
}

TEST_F(ExchangeTest, AnAnswerAfterTheCallerGaveUpIsDropped) {
    kel::message reply, next;
    startThenShutdown([&] {
        kel::message slow = request(fromFiber, 7, 200);
        reply = fiber::exchangeMessage(slow, 50);
        fiber::msleep(300);  // the serving fiber answers meanwhile
        kel::message m = request(atOnce, 8);
        next = fiber::exchangeMessage(m, 1000);
    });
    ASSERT_TRUE(runLoop());
    EXPECT_EQ(reply.errorCode(), 0x00FE000Du) << reply;
    EXPECT_EQ(fromFiberHandler.served, 1);
    EXPECT_EQ(next, doubled(request(atOnce, 8)))
        << "the late answer did not reach the next exchange";
}

TEST_F(ExchangeTest, ManyFibersExchangingAtOnceEachGetTheirOwnReply) {
    constexpr unsigned int fibers = 60;
    unsigned int correct = 0, finished = 0;
    for (unsigned int i = 0; i < fibers; ++i)
        startFiber([&, i] {
            // Later fibers get their answers first from the fiber handler.
            kel::message m = i % 2 ? request(atOnce, i) : request(fromFiber, i, (fibers - i) * 2);
            kel::message reply = fiber::exchangeMessage(m, 5000);
            if (reply == doubled(m)) ++correct;
            if (++finished == fibers) looper.shutdown();
        });
    ASSERT_TRUE(runLoop());
    EXPECT_EQ(correct, fibers);
}

// A handler runs in the loop's fiber and must not wait: the process ends at
// the wait, with the mistake named, also while other fibers could run.
TEST_F(LooperTest, HandlerExchangingEndsTheProcessNamingTheMistake) {
    struct Waiting : kel::Handler {
        void handle(const kel::message&) override {
            kel::message m = request(atOnce, 1);
            fiber::exchangeMessage(m, 100);
        }
    };
    testsupport::ChildResult child = runInChild([&] {
        Waiting handler;
        looper.addHandler(fatal, &handler);
        kel::message m = request(fatal, 1);
        looper.sendMessage(m);
        static fiber::Signal never;
        fiber::spawn([] { fiber::waitFor(&never); }, 64 * 1024, "bystander");
        fiber::spawn([] {
            for (;;) fiber::msleep(10);
        });
        runLoop(5000);
    });
    EXPECT_FALSE(child.timedOut);
    EXPECT_EQ(child.out, "");
    EXPECT_THAT(child.err, testing::StartsWith(
                               "ERROR: a message handler or host callback must not wait\nFIBER "));
    EXPECT_THAT(child.err, testing::HasSubstr(" bystander "));
    EXPECT_EQ(child.signal, SIGABRT);
}

}  // namespace
