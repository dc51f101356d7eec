// MessageReplyEvent and exchangeMessage against the recording host: the
// post's arguments, every way an exchange ends, and when posts are cancelled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "looper/message_reply.h"
#include "looper/multifiber_looper.h"
#include "looper/timer_event.h"
#include "tests/support/fibers.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/recording_host.h"

using fiber::Fiber;
using fiber::MessageReplyEvent;
using fiber::Sync;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testsupport::Probe;
using testsupport::startFiber;
using testsupport::Trace;
namespace rec = kel::recording;

namespace {

// As an id this means that no post is left to cancel: the event holds it after a reply, and its
// destructor then makes no cancelPost call.
constexpr unsigned int allOnes = 0xFFFFFFFFu;
constexpr unsigned int keyValue = 1;

// The recording host logs this message as {to=2 cmd=3 1=7u}, so a change here must be carried into
// the expected log strings below.
kel::message request() {
    kel::message m;
    m.setTo(2).setCommand(3).setUnsigned(keyValue, 7);
    return m;
}

kel::message answer(unsigned int value) {
    kel::message m;
    m.setUnsigned(keyValue, value);
    return m;
}

// Defined before the table of rows, as are the posted strings: objects in one source file are
// initialised in order of definition, and the rows copy these.
const kel::message timeoutReply = kel::errorMsg(0x00FE000D, "");

class MessageReplyTest : public testsupport::RecordingHostTest {
protected:
    fiber::MultifiberLooper looper{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

    // The looper member is constructed before SetUp runs, so calls recorded by then are dropped
    // and the exact log comparisons begin with the test's own post.
    void SetUp() override { rec::clearCalls(); }

    // Needs exactly one pending timer. A failed assertion returns only from this helper, so the
    // calling test carries on with the failure recorded.
    static void fireTheTimer() {
        std::vector<rec::PendingTimer> pending = rec::timers();
        ASSERT_EQ(pending.size(), 1u);
        rec::fireTimer(pending[0].handle);
    }
};

TEST_F(MessageReplyTest, TheEventPostsTheCallersMessageWithItselfAsContextAndItsLimitUnchanged) {
    for (unsigned int ms : {0u, 250u, allOnes}) {
        // Destroying the previous round's event can add a cancel to the record; the reset makes
        // this round's post the only call.
        rec::reset();
        kel::message m = request();
        MessageReplyEvent event(m, ms);
        ASSERT_EQ(rec::calls().size(), 1u);
        const rec::Call& post = rec::calls()[0];
        EXPECT_EQ(post.op, "postMessage");
        EXPECT_EQ(post.ms, ms) << "no default limit for an event built directly";
        EXPECT_EQ(post.ctx, &event);
        EXPECT_EQ(post.msg, m);
        EXPECT_EQ(event.id, post.id);
        EXPECT_TRUE(event.answer.empty());
        ASSERT_EQ(rec::posts().size(), 1u);
        EXPECT_TRUE(rec::posts()[0].extra.empty());
    }
}

// Two messages come back and only the first is kept. Both sleepers are woken with the event
// itself, and the id turns to all ones, which is why the later destruction logs nothing after the
// post.
TEST_F(MessageReplyTest, TheReplyIsTheFirstMessageAndEndsThePost) {
    kel::message m = request();
    auto event = std::make_unique<MessageReplyEvent>(m, 250);
    Probe first, second;
    event->addSleeper(&first);
    event->addSleeper(&second);
    ASSERT_TRUE(rec::replyPost(event->id, answer(8), answer(9)));
    EXPECT_EQ(event->answer, answer(8));
    EXPECT_EQ(event->id, allOnes);
    EXPECT_EQ(first.wokenBy, std::vector<Sync*>{event.get()});
    EXPECT_EQ(second.wokenBy, std::vector<Sync*>{event.get()});
    EXPECT_TRUE(event->sleepers.empty());
    event.reset();
    EXPECT_THAT(rec::log(), ElementsAre("postMessage({to=2 cmd=3 1=7u}, 250) -> 1"))
        << "no cancel after a reply";
}

TEST_F(MessageReplyTest, DestroyingAnEventWithAWaitingFiberCancelsThePostBeforeWakingIt) {
    kel::message m = request();
    auto event = std::make_unique<MessageReplyEvent>(m, 0);
    // Kept because event.get() is null after the reset; afterwards the test compares it only as an
    // address.
    Sync* face = event.get();
    Sync* result = nullptr;
    startFiber([&] { result = fiber::waitFor(face); });
    Probe probe;
    std::vector<std::string> logWhenWoken;
    // Takes the log at the moment of waking, so the check fails if the sleepers were woken before
    // cancelPost was called.
    probe.onWake = [&](Sync*) { logWhenWoken = rec::log(); };
    event->addSleeper(&probe);
    event.reset();
    EXPECT_EQ(probe.wokenBy, std::vector<Sync*>{face});
    EXPECT_THAT(logWhenWoken,
                ElementsAre("postMessage({to=2 cmd=3 1=7u}, 0) -> 1", "cancelPost(1)"));
    drain();
    EXPECT_EQ(result, face);
    EXPECT_THAT(rec::posts(), IsEmpty());
}

// Here the host itself hands out the value that stands for no pending post. The event cannot tell
// the two apart, so its destructor leaves the post alone and the log ends with the post.
TEST_F(MessageReplyTest, APostGivenTheAllOnesIdIsNeverCancelled) {
    rec::setNextPostId(allOnes);
    kel::message m = request();
    { MessageReplyEvent event(m, 100); }
    EXPECT_THAT(rec::log(), ElementsAre("postMessage({to=2 cmd=3 1=7u}, 100) -> 4294967295"));
}

// A wake-up is not stored: the reply finds no sleepers, and a wait begun afterwards lasts until
// its own limit. Code that waits on an event directly must not count on an earlier reply to wake
// it.
TEST_F(MessageReplyTest, AReplyWhileNobodyWaitsDoesNotEndALaterWait) {
    kel::message m = request();
    MessageReplyEvent event(m, 0);
    rec::replyPost(event.id, answer(8));
    // Starts as non-null so that the final null can only come from waitFor.
    Sync* result = &event;
    startFiber([&] { result = fiber::waitFor(&event, 100u); });
    drain();
    fireTheTimer();
    drain();
    EXPECT_EQ(result, nullptr);
}

// Each value selects what happens between the waiter's first wait and the drain that lets it run
// again; PendingInterrupt alone acts inside the fiber, before the call.
enum class Ending {
    Reply,
    EmptyReply,  // as cmdShutdown answers: not to be taken for an interrupt
    HostError,   // the host's own error reply comes through the callback
    Limit,
    LimitThenReply,  // both before the fiber runs again
    ReplyThenLimit,
    Interrupt,
    PendingInterrupt,  // accepted, sent before the call
};

// The host field is the complete log in order, so an extra, absent or misplaced call fails the
// row. The end field is checked only in the form that reports it.
struct Row {
    const char* name;
    unsigned int ms;
    unsigned int postId;
    Ending ending;
    kel::message result;
    fiber::ExchangeEnd end;
    std::vector<std::string> host;
};

const std::string posted250 = "postMessage({to=2 cmd=3 1=7u}, 250) -> 1";
// With a limit of 0 exchangeMessage adds no timer but posts with 6000, whereas an event built
// directly with 0 posts 0.
const std::string posted6000 = "postMessage({to=2 cmd=3 1=7u}, 6000) -> 1";
const std::string postedAllOnes = "postMessage({to=2 cmd=3 1=7u}, 250) -> 4294967295";

// A limit of 250 appears as addTimer(25). On the way out the timer is removed only if it has not
// fired, and then the post is cancelled only if it is unanswered and its id is not all ones. An
// interrupt thus logs both calls, a limit only the cancel, a reply only the removal, and a limit
// and reply in the same pass neither.
const Row rows[] = {
    {"reply",
     250,
     1,
     Ending::Reply,
     answer(8),
     fiber::ExchangeEnd::replied,
     {posted250, "addTimer(25) -> #1", "removeTimer(#1)"}},
    {"reply, no limit", 0, 1, Ending::Reply, answer(8), fiber::ExchangeEnd::replied, {posted6000}},
    {"empty reply",
     250,
     1,
     Ending::EmptyReply,
     kel::message(),
     fiber::ExchangeEnd::replied,
     {posted250, "addTimer(25) -> #1", "removeTimer(#1)"}},
    {"host's error reply",
     250,
     1,
     Ending::HostError,
     kel::errorMsg(kel::ErrTimeout, "timeout"),
     fiber::ExchangeEnd::timedOut,
     {posted250, "addTimer(25) -> #1", "removeTimer(#1)"}},
    {"limit",
     250,
     1,
     Ending::Limit,
     timeoutReply,
     fiber::ExchangeEnd::timedOut,
     {posted250, "addTimer(25) -> #1", "cancelPost(1)"}},
    {"limit, then reply in the same pass",
     250,
     1,
     Ending::LimitThenReply,
     timeoutReply,
     fiber::ExchangeEnd::timedOut,
     {posted250, "addTimer(25) -> #1"}},
    {"reply, then limit in the same pass",
     250,
     1,
     Ending::ReplyThenLimit,
     answer(8),
     fiber::ExchangeEnd::replied,
     {posted250, "addTimer(25) -> #1"}},
    {"interrupt",
     250,
     1,
     Ending::Interrupt,
     kel::message(),
     fiber::ExchangeEnd::interrupted,
     {posted250, "addTimer(25) -> #1", "removeTimer(#1)", "cancelPost(1)"}},
    {"interrupt, no limit",
     0,
     1,
     Ending::Interrupt,
     kel::message(),
     fiber::ExchangeEnd::interrupted,
     {posted6000, "cancelPost(1)"}},
    {"pending interrupt",
     250,
     1,
     Ending::PendingInterrupt,
     kel::message(),
     fiber::ExchangeEnd::interrupted,
     {posted250, "addTimer(25) -> #1", "removeTimer(#1)", "cancelPost(1)"}},
    {"limit, all-ones id",
     250,
     allOnes,
     Ending::Limit,
     timeoutReply,
     fiber::ExchangeEnd::timedOut,
     {postedAllOnes, "addTimer(25) -> #1"}},
    {"interrupt, all-ones id",
     250,
     allOnes,
     Ending::Interrupt,
     kel::message(),
     fiber::ExchangeEnd::interrupted,
     {postedAllOnes, "addTimer(25) -> #1", "removeTimer(#1)"}},
};

TEST_F(MessageReplyTest, EveryEndingOfAnExchangeGivesItsResultAndHostCalls) {
    for (const Row& row : rows)
        for (bool named : {false, true}) {
            SCOPED_TRACE(std::string(row.name) +
                         (named ? ", the form that says how it ended" : ""));
            rec::reset();
            rec::setNextPostId(row.postId);
            kel::message m = request();
            // No row expects 99, so a result that was never assigned cannot pass.
            kel::message result = answer(99);
            bool returned = false;
            Fiber* waiter = startFiber([&] {
                // The post and the timer are still made before the interrupt is noticed, so this
                // row logs the same calls as an interrupt during the wait.
                if (row.ending == Ending::PendingInterrupt) Fiber::current->interrupt(1);
                if (named) {
                    fiber::ExchangeEnd how = fiber::ExchangeEnd(-1);
                    result = fiber::exchangeMessage(m, int(row.ms), &how);
                    EXPECT_EQ(how, row.end);
                } else {
                    result = fiber::exchangeMessage(m, row.ms);
                }
                returned = true;
            });
            // startFiber runs the fiber up to its first real wait. Only a pending interrupt lets
            // the exchange finish within that call; in the other rows the fiber is now suspended.
            EXPECT_EQ(returned, row.ending == Ending::PendingInterrupt);
            switch (row.ending) {
            case Ending::Reply: rec::replyPost(row.postId, answer(8), answer(9)); break;
            // Gives the same empty message as an interrupt; only the reported end tells the two
            // apart.
            case Ending::EmptyReply: rec::replyPost(row.postId, kel::message()); break;
            case Ending::HostError:
                rec::replyPost(row.postId, kel::errorMsg(kel::ErrTimeout, "timeout"));
                break;
            case Ending::Limit: fireTheTimer(); break;
            // Whichever comes first decides the result, here the time-out. The reply still uses up
            // the post, so no cancel follows.
            case Ending::LimitThenReply:
                fireTheTimer();
                rec::replyPost(row.postId, answer(8));
                break;
            // The waiter has not run since the reply, so its timer is still pending and can fire,
            // but the result stays answer(8).
            case Ending::ReplyThenLimit:
                rec::replyPost(row.postId, answer(8));
                fireTheTimer();
                break;
            case Ending::Interrupt: waiter->interrupt(1); break;
            case Ending::PendingInterrupt: break;
            }
            drain();
            ASSERT_TRUE(returned);
            EXPECT_EQ(result, row.result);
            EXPECT_EQ(m, request()) << "the caller's message is left as it was";
            EXPECT_THAT(rec::log(), ElementsAreArray(row.host));
            EXPECT_THAT(rec::timers(), IsEmpty());
            // The rows with the all-ones id end without a reply and without a cancel, so their
            // post stays with the host and this check would fail.
            if (row.postId != allOnes) {
                EXPECT_THAT(rec::posts(), IsEmpty()) << "every post answered or cancelled";
            }
        }
}

}  // namespace
