// The change-collection policy, counted in epoll_ctl calls.
#include <gtest/gtest.h>
#include <unistd.h>

#include "host/socket_table.h"
#include "tests/support/socket_pair.h"

namespace {

void ignore(void*, int, unsigned int) {}

struct Table : testing::Test {
    kel::SocketTable table;
    testsupport::SocketPair fd;
    int a, b;  // two owners' contexts
    // Busy: the wait does not block. Blocking waits (1 ms here) come after a
    // busy pass, or after an idle one, when interest kept while busy is trimmed.
    enum Before { Busy, BlockingAfterBusy, BlockingAfterIdle };
    // One wait's worth of work; returns the epoll_ctl calls it made.
    std::uint64_t pass(Before before) {
        std::uint64_t calls = table.ctlCalls();
        table.reconcile(before == BlockingAfterIdle ? kel::Trim::Exact : kel::Trim::Lazy);
        table.waitAndDeliver(before == Busy ? 0 : 1);
        return table.ctlCalls() - calls;
    }
};

// Readable throughout: every wait reports the descriptor, which shows that
// epoll still watches its number.
TEST_F(Table, RemoveAndReAddBetweenTwoWaitsCostsNothing) {
    ASSERT_EQ(write(fd[1], "x", 1), 1);
    table.add(fd[0], &a, ignore, kel::Readable);
    EXPECT_EQ(pass(Busy), 1u);  // ADD
    for (int i = 0; i < 10; ++i) {
        table.remove(fd[0], &a);
        table.add(fd[0], &b, ignore, kel::Readable);
        EXPECT_EQ(pass(Busy), 0u);
        table.remove(fd[0], &b);
        table.add(fd[0], &a, ignore, kel::Readable);
        EXPECT_EQ(pass(Busy), 0u);
    }
}

// Not ready, so no wait vouches for the number, which may have been closed
// and reused: epoll is asked again after one wait, and before any blocking one.
TEST_F(Table, RefilledEntryThatNoWaitReportsIsCheckedOnce) {
    table.add(fd[0], &a, ignore, kel::Readable);
    EXPECT_EQ(pass(Busy), 1u);  // ADD
    table.remove(fd[0], &a);
    table.add(fd[0], &b, ignore, kel::Readable);
    EXPECT_EQ(pass(Busy), 0u);  // trusted for this wait
    EXPECT_EQ(pass(Busy), 1u);  // MOD
    EXPECT_EQ(pass(Busy), 0u);
    table.remove(fd[0], &b);
    table.add(fd[0], &a, ignore, kel::Readable);
    EXPECT_EQ(pass(BlockingAfterBusy), 1u);
    EXPECT_EQ(pass(BlockingAfterBusy), 0u);
}

TEST_F(Table, FlippingInterestWhileBusyIsFreeAfterTheFirstWidening) {
    table.add(fd[0], &a, ignore, kel::Readable);
    pass(Busy);
    table.change(fd[0], &a, kel::Writable);
    EXPECT_EQ(pass(Busy), 1u);  // MOD to readable | writable, kept
    for (int i = 0; i < 10; ++i) {
        table.change(fd[0], &a, kel::Readable);
        EXPECT_EQ(pass(Busy), 0u);
        table.change(fd[0], &a, kel::Writable);
        EXPECT_EQ(pass(Busy), 0u);
    }
    // About to block after an idle pass: trimmed to what is wanted, once.
    EXPECT_EQ(pass(BlockingAfterIdle), 1u);
    EXPECT_EQ(pass(BlockingAfterIdle), 0u);
}

TEST_F(Table, InterestDroppedToNothingIsDeletedAtOnce) {
    table.add(fd[0], &a, ignore, kel::Readable);
    pass(Busy);
    table.remove(fd[0], &a);
    EXPECT_EQ(pass(Busy), 1u);  // DEL even while busy: the owner may close it next
    table.add(fd[0], &a, ignore, kel::Readable);
    EXPECT_EQ(pass(Busy), 1u);  // ADD
}

}  // namespace
