// The change-collection policy, counted in epoll_ctl calls.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/socket_table.h"

namespace {

void ignore(void*, int, unsigned int) {}

struct Table : testing::Test {
    kel::SocketTable table;
    int fd[2];
    std::uint64_t waits = 0;
    int a, b;  // two owners' contexts
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0); }
    void TearDown() override {
        close(fd[0]);
        close(fd[1]);
    }
    // One wait's worth of work; returns the epoll_ctl calls it made.
    std::uint64_t pass(bool exact) {
        std::uint64_t before = table.ctlCalls();
        table.reconcile(exact);
        table.wait(0, 16);
        table.deliver(++waits);
        table.releaseRemoved();
        return table.ctlCalls() - before;
    }
};

TEST_F(Table, RemoveAndReAddBetweenTwoWaitsCostsNothing) {
    table.add(fd[0], &a, ignore, kel::Readable, waits);
    EXPECT_EQ(pass(false), 1u);  // ADD
    for (int i = 0; i < 10; ++i) {
        table.remove(fd[0], &a);
        table.add(fd[0], &b, ignore, kel::Readable, waits);
        EXPECT_EQ(pass(false), 0u);
        table.remove(fd[0], &b);
        table.add(fd[0], &a, ignore, kel::Readable, waits);
        EXPECT_EQ(pass(false), 0u);
    }
}

TEST_F(Table, FlippingInterestWhileBusyIsFreeAfterTheFirstWidening) {
    table.add(fd[0], &a, ignore, kel::Readable, waits);
    pass(false);
    table.change(fd[0], &a, kel::Writable);
    EXPECT_EQ(pass(false), 1u);  // MOD to readable | writable, kept
    for (int i = 0; i < 10; ++i) {
        table.change(fd[0], &a, kel::Readable);
        EXPECT_EQ(pass(false), 0u);
        table.change(fd[0], &a, kel::Writable);
        EXPECT_EQ(pass(false), 0u);
    }
    // About to block after an idle pass: trimmed to what is wanted, once.
    EXPECT_EQ(pass(true), 1u);
    EXPECT_EQ(pass(true), 0u);
}

TEST_F(Table, InterestDroppedToNothingIsDeletedAtOnce) {
    table.add(fd[0], &a, ignore, kel::Readable, waits);
    pass(false);
    table.remove(fd[0], &a);
    EXPECT_EQ(pass(false), 1u);  // DEL even while busy: the owner may close it next
    table.add(fd[0], &a, ignore, kel::Readable, waits);
    EXPECT_EQ(pass(false), 1u);  // ADD
}

}  // namespace
