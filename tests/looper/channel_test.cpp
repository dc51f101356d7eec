// fiber::Channel<T> against the recording host: order, capacity, close and
// draining, move-only values, limits, and interrupts racing a hand-over.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "looper/looper.h"
#include "tests/support/misuse.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/recording_host.h"

using fiber::Channel;
using fiber::Fiber;
using testing::ElementsAre;
using testsupport::expectMisuse;
using testsupport::startFiber;
using testsupport::Trace;
namespace rec = kel::recording;

namespace {

using ChannelTest = testsupport::RecordingRunnerTest;

TEST_F(ChannelTest, ValuesArriveInOrderAndFullChannelsHoldSendersBack) {
    // A move-only element type makes the test fail to compile if send or receive ever copies a
    // value.
    Channel<std::unique_ptr<int>> channel(2);
    std::vector<int> received;
    // The fiber runs at once up to its first wait, so the size is checked with 0 and 1 buffered
    // and the third send blocked.
    startFiber([&] {
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(channel.send(std::make_unique<int>(i)));
        trace.push_back("sent all");
        channel.close();
    });
    EXPECT_EQ(channel.size(), 2u) << "the sender waits on the third value";
    startFiber([&] {
        // The loop tests the optional, not the pointer inside it: after close, receive still hands
        // out what is buffered and turns empty once nothing is left.
        while (std::optional<std::unique_ptr<int>> value = channel.receive())
            received.push_back(**value);
        trace.push_back("drained");
    });
    drain();
    EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(trace, (Trace{"sent all", "drained"}));
    auto value = std::make_unique<int>(9);
    EXPECT_FALSE(channel.send(std::make_unique<int>(8))) << "closed";
    EXPECT_FALSE(channel.trySend(value));
    EXPECT_TRUE(value) << "trySend moves from the value only on success";
}

TEST_F(ChannelTest, TryCallsNeverWait) {
    Channel<int> channel(1);
    int value = 1;
    EXPECT_FALSE(channel.tryReceive());
    EXPECT_TRUE(channel.trySend(value));
    EXPECT_FALSE(channel.trySend(value));
    EXPECT_EQ(channel.tryReceive(), 1);
    // An empty log shows that none of the calls above asked the host for a timer or any other
    // service.
    EXPECT_THAT(rec::log(), testing::IsEmpty());
}

TEST_F(ChannelTest, CloseWakesEveryWaiterAndLeavesTheBufferToDrain) {
    Channel<int> full(1), empty(1);
    full.send(1);
    // Both results start as the opposite of what is expected, so a waiter that close fails to wake
    // cannot pass the checks.
    std::optional<int> got = 0;
    bool sent = true;
    startFiber([&] { sent = full.send(2); });
    startFiber([&] { got = empty.receive(); });
    full.close();
    empty.close();
    drain();
    EXPECT_FALSE(sent);
    EXPECT_EQ(got, std::nullopt);
    // The 1 buffered before close is still handed out. The empty result after it shows that the
    // refused 2 was never stored.
    EXPECT_EQ(full.receive(), 1);
    EXPECT_EQ(full.receive(), std::nullopt);
}

TEST_F(ChannelTest, ReceiveForRoundsUpAndEndsEmpty) {
    Channel<int> channel(1);
    std::optional<int> got = 0;
    startFiber([&] { got = channel.receiveFor(21); });
    // The limit is rounded up to timer units of 10: 21 becomes 3, since 2 units would end the wait
    // too early.
    EXPECT_THAT(rec::log(), ElementsAre("addTimer(3) -> #1"));
    rec::fireTimer(rec::timers().at(0).handle);
    drain();
    EXPECT_EQ(got, std::nullopt);
    // This time the value comes before the limit: the timer is never fired by hand, so only the
    // send can end the wait.
    startFiber([&] { got = channel.receiveFor(5); });
    channel.send(7);
    drain();
    EXPECT_EQ(got, 7);
}

// A receiver interrupted just before or just after a value is sent to it,
// and a sender interrupted while the channel is full: every value sent is
// received once, and an interrupt that lost the race stays pending.
TEST_F(ChannelTest, InterruptRacingAHandOverLosesAndRepeatsNothing) {
    for (bool interruptFirst : {true, false}) {
        Channel<int> channel(1);
        fiber::Signal never;
        std::optional<int> first, second;
        bool nextWaitEnded = false;
        Fiber* receiver = startFiber([&] {
            first = channel.receive();
            // Wait again only if a value came. When the interrupt won, it was used up by ending
            // receive, and a wait on a signal nobody sends would not end.
            if (first) nextWaitEnded = fiber::waitFor(&never, &never) == nullptr;
        });
        // The receiver is already waiting, and no drain separates the interrupt from the send, so
        // it cannot run between them. Their order alone decides which one ends its wait.
        if (interruptFirst) receiver->interrupt(1);
        channel.send(5);
        if (!interruptFirst) receiver->interrupt(1);
        drain();
        // Started only after the first receiver has finished, so it finds just what was left
        // behind: 5 if the interrupt won, nothing if the value did.
        startFiber([&] { second = channel.tryReceive(); });
        drain();
        if (interruptFirst) {
            EXPECT_EQ(first, std::nullopt);
            EXPECT_EQ(second, 5) << "the value stays in the channel";
        } else {
            EXPECT_EQ(first, 5);
            EXPECT_TRUE(nextWaitEnded) << "the interrupt stays pending";
            EXPECT_EQ(second, std::nullopt) << "received once";
        }
    }
    Channel<int> full(1);
    full.send(1);
    bool sent = true;
    Fiber* sender = startFiber([&] { sent = full.send(2); });
    sender->interrupt(1);
    drain();
    EXPECT_FALSE(sent);
    EXPECT_EQ(full.tryReceive(), 1);
    EXPECT_EQ(full.tryReceive(), std::nullopt) << "the interrupted send left nothing behind";
}

TEST_F(ChannelTest, MisuseIsACheckedError) {
    expectMisuse([] { Channel<int> none(0); }, "fiber::Channel made with a capacity of 0");
    expectMisuse(
        [] {
            auto* channel = new Channel<int>(1);
            // The fiber is already blocked in receive when startFiber returns, so the delete meets
            // a channel that still has a waiter.
            startFiber([channel] { channel->receive(); });
            delete channel;
        },
        "fiber::Channel destroyed while fibers wait on it");
}

}  // namespace
