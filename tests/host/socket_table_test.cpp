// The change-collection policy, counted in epoll_ctl calls.
#include <gtest/gtest.h>
#include <unistd.h>

#include "host/detail/socket_table.h"
#include "tests/support/socket_pair.h"

namespace {

void ignore(void*, int, unsigned int) {}

// Rounds of checks far apart: no check comes unless a test asks for one.
constexpr unsigned int kNoRoundSoon = 600000;

struct Table : testing::Test {
    kel::SocketTable table;
    testsupport::SocketPair fd;
    int a, b;  // two owners' contexts
    Table() { table.setRecheckDelay(kNoRoundSoon); }
    // Busy: the wait does not block. Blocking waits (1 ms here) come after a
    // busy pass, or after an idle one, when interest kept while busy is trimmed.
    enum Before { Busy, BlockingAfterBusy, BlockingAfterIdle };
    // One wait's worth of work; returns the epoll_ctl calls it made.
    std::uint64_t pass(Before before) {
        std::uint64_t calls = table.ctlCalls();
        table.reconcile(before == BlockingAfterIdle ? kel::Trim::Exact : kel::Trim::Lazy);
        table.waitAndDeliver(before == Busy ? 0 : 1);
        table.checkInvariants();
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

// The main job's shape: the registration ends with its readiness, the
// loop works on for some passes (a reply over the bus), and the
// registration comes back. Nobody is ready meanwhile, so no wait vouches
// for the number: it costs nothing until a round of checks.
TEST_F(Table, RegistrationGoneForSomePassesAndBackCostsNothing) {
    table.add(fd[0], &a, ignore, kel::Readable);
    EXPECT_EQ(pass(Busy), 1u);  // ADD
    for (int i = 0; i < 10; ++i) {
        table.remove(fd[0], &a);
        EXPECT_EQ(pass(Busy) + pass(Busy), 0u);
        table.add(fd[0], &a, ignore, kel::Readable);
        EXPECT_EQ(pass(Busy) + pass(BlockingAfterBusy) + pass(BlockingAfterIdle), 0u);
    }
}

// With rounds at every reconcile, a renewed entry that no wait reports is
// asked about after one wait, once, whether the loop blocks or not.
TEST_F(Table, RenewedEntryThatNoWaitReportsIsCheckedAfterOneWait) {
    table.setRecheckDelay(kel::EpollMirror::kRecheckAtOnce);
    table.add(fd[0], &a, ignore, kel::Readable);
    EXPECT_EQ(pass(Busy), 1u);  // ADD
    for (Before before : {Busy, BlockingAfterBusy}) {
        table.remove(fd[0], &a);
        table.add(fd[0], &b, ignore, kel::Readable);
        EXPECT_EQ(pass(before), 0u);  // trusted for this wait
        EXPECT_EQ(pass(before), 1u);  // MOD
        EXPECT_EQ(pass(before), 0u);
        table.remove(fd[0], &b);
        table.add(fd[0], &a, ignore, kel::Readable);
    }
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
    // The socket is always writable: once reading is all that is wanted,
    // the kept writable interest is reported unwanted, and trimmed once the
    // loop is about to block after an idle pass. Kept readable interest
    // that nothing reports costs nothing and stays.
    table.change(fd[0], &a, kel::Readable);
    EXPECT_EQ(pass(Busy), 0u);
    EXPECT_EQ(pass(BlockingAfterIdle), 1u);  // MOD to readable
    EXPECT_EQ(pass(BlockingAfterIdle), 0u);
}

// Interest outlives its registrations; forgetting the number, as fbclose
// does before closing it, lets it go at once.
TEST_F(Table, InterestNobodyWantsIsKeptUntilForgottenOrReportedWhenIdle) {
    table.add(fd[0], &a, ignore, kel::Readable);
    pass(Busy);
    table.remove(fd[0], &a);
    EXPECT_EQ(pass(Busy) + pass(BlockingAfterIdle), 0u);
    table.add(fd[0], &a, ignore, kel::Readable);
    EXPECT_EQ(pass(Busy), 0u);
    table.forget(fd[0]);
    EXPECT_EQ(table.ctlCalls(), 2u);  // ADD, DEL
    table.add(fd[0], &a, ignore, kel::Readable);
    EXPECT_EQ(pass(Busy), 1u);  // ADD
    // Readable with nobody reading: reported unwanted, trimmed when idle.
    table.remove(fd[0], &a);
    ASSERT_EQ(write(fd[1], "x", 1), 1);
    EXPECT_EQ(pass(Busy), 0u);
    EXPECT_EQ(pass(BlockingAfterIdle), 1u);  // DEL
    EXPECT_EQ(pass(BlockingAfterIdle), 0u);
}

}  // namespace
