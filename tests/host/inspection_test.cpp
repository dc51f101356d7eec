// What the runner and the bus report about what they hold, as the fiber dump reads it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/kel.h"

namespace {

// Callbacks that do nothing: the test looks at what the looper counts, not at what it calls.
void ignoreSocket(void*, int, unsigned int) {}
void ignoreTimer(void*) {}
void ignoreReply(void*, const kel::message&, const kel::message&) {}

TEST(Inspection, CountsAndMasksFollowRegistrationsTimersAndPosts) {
    kel::Looper looper(5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    int fd[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    int owner = 0;
    int other = 0;
    looper.addSocket(fd[0], &owner, ignoreSocket, kel::Readable);
    // Registrations are kept per descriptor and owner. Three of them on two descriptors count as 2
    // watched, and each owner has its own mask.
    looper.addSocket(fd[0], &other, ignoreSocket, kel::Writable);
    looper.addSocket(fd[1], &owner, ignoreSocket, kel::Readable | kel::Writable);
    EXPECT_EQ(looper.watchedDescriptors(), 2u);
    EXPECT_EQ(looper.socketMask(fd[0], &owner), unsigned(kel::Readable));
    EXPECT_EQ(looper.socketMask(fd[0], &other), unsigned(kel::Writable));
    // A pair that was never registered has mask 0, and so has descriptor -1.
    EXPECT_EQ(looper.socketMask(fd[1], &other), 0u);
    EXPECT_EQ(looper.socketMask(-1, &owner), 0u);
    // Takes no owner: both registrations on fd[0] go, which leaves only fd[1].
    looper.removeSocket(fd[0]);
    EXPECT_EQ(looper.watchedDescriptors(), 1u);

    kel::TimerPtr soon = looper.addTimer(nullptr, ignoreTimer, 0);
    kel::TimerPtr later = looper.addTimer(nullptr, ignoreTimer, 100);
    EXPECT_EQ(looper.pendingTimers(), 2u);
    EXPECT_EQ(looper.msUntil(soon), 0u);
    EXPECT_GT(looper.msUntil(later), 0u);
    // An upper bound rather than an exact value, because the clock runs on after addTimer. The 100
    // given there are ticks, not milliseconds.
    EXPECT_LE(looper.msUntil(later), 1000u);
    looper.removeTimer(later);
    looper.runOnce();  // the timer of 0 ticks fires
    EXPECT_EQ(looper.pendingTimers(), 0u);

    kel::message request;
    request.setTo(9).setCommand(kel::CmdGet);
    kel::message extra;
    // No pass follows, so the request stays queued and the post stays pending until it is
    // cancelled.
    unsigned int id = looper.postMessage(request, nullptr, ignoreReply, extra, 0);
    EXPECT_EQ(looper.queuedMessages(), 1u);
    EXPECT_EQ(looper.pendingPosts(), 1u);
    unsigned int to = 0;
    ASSERT_TRUE(looper.postDestination(id, to));
    EXPECT_EQ(to, 9u);
    looper.cancelPost(id);
    EXPECT_EQ(looper.pendingPosts(), 0u);
    EXPECT_FALSE(looper.postDestination(id, to));
    close(fd[0]);
    close(fd[1]);
}

}  // namespace
