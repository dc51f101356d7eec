// Transfers return their count as an int: a length above INT_MAX is
// refused before anything moves.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>

#include "looper/looper.h"
#include "tests/support/fibers.h"

using testsupport::FiberTest;

namespace {

// Each of the six transfer calls gets a length just past the limit and the largest one, on a pipe
// that could serve it at once. Afterwards the pipe's byte count and the registry show whether any
// call got past its length check.
TEST_F(FiberTest, TransfersAboveIntMaxFailAtOnce) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    char buf[8] = "abc";
    // With three bytes waiting and room for more, both ends are ready: a call that went ahead
    // would change the count checked below.
    ASSERT_EQ(write(p[1], buf, 3), 3);
    struct Transfer {
        const char* name;
        int (*call)(int pipe[2], char* buf, unsigned int len);
    };
    const Transfer transfers[] = {
        {"fbread", [](int q[2], char* b, unsigned l) { return fiber::fbread(q[0], b, l); }},
        {"fbwrite", [](int q[2], char* b, unsigned l) { return fiber::fbwrite(q[1], b, l); }},
        {"fbreadall", [](int q[2], char* b, unsigned l) { return fiber::fbreadall(q[0], b, l); }},
        {"fbwriteall", [](int q[2], char* b, unsigned l) { return fiber::fbwriteall(q[1], b, l); }},
        {"read", [](int q[2], char* b, unsigned l) { return fiber::read(q[0], b, l, 100u); }},
        {"write", [](int q[2], char* b, unsigned l) { return fiber::write(q[1], b, l, 100u); }},
    };
    // The cast comes first because INT_MAX + 1 would overflow as an int; unsigned, it gives
    // 2147483648. UINT_MAX would turn into -1 as an int.
    const unsigned int tooLong = static_cast<unsigned int>(INT_MAX) + 1u;
    for (const Transfer& transfer : transfers) {
        for (unsigned int len : {tooLong, UINT_MAX}) {
            // Cleared each time, so an EINVAL from the previous call cannot pass for this one's.
            errno = 0;
            EXPECT_EQ(transfer.call(p, buf, len), -1) << transfer.name << " " << len;
            EXPECT_EQ(errno, EINVAL) << transfer.name << " " << len;
        }
    }
    int pending = 0;
    // FIONREAD gives the unread bytes: a read would leave fewer than 3, a write more.
    ASSERT_EQ(ioctl(p[0], FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 3) << "nothing was read or written";
    EXPECT_TRUE(fiber::FSock::fsocks.empty()) << "nothing was registered";
    close(p[0]);
    close(p[1]);
}

}  // namespace
