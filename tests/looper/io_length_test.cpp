// Whole-length transfers return their total as an int: a length above
// INT_MAX is refused before anything moves.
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

TEST_F(FiberTest, WholeLengthTransfersAboveIntMaxFailAtOnce) {
    int p[2];
    // Three bytes are queued, so a read that wrongly went ahead would find data to take.
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    char buf[8] = "abc";
    ASSERT_EQ(write(p[1], buf, 3), 3);
    // The cast comes before the addition because INT_MAX + 1 would overflow as an int. This gives
    // 2147483648, the smallest length an int total cannot hold.
    const unsigned int tooLong = static_cast<unsigned int>(INT_MAX) + 1u;
    for (unsigned int len : {tooLong, UINT_MAX}) {
        errno = 0;
        EXPECT_EQ(fiber::fbreadall(p[0], buf, len), -1) << len;
        EXPECT_EQ(errno, EINVAL) << len;
        errno = 0;
        EXPECT_EQ(fiber::fbwriteall(p[1], buf, len), -1) << len;
        EXPECT_EQ(errno, EINVAL) << len;
    }
    // Both calls used the same pipe, so a read would lower this count and a write would raise it.
    int pending = 0;
    ASSERT_EQ(ioctl(p[0], FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 3) << "nothing was read or written";
    EXPECT_TRUE(fiber::FSock::fsocks.empty()) << "nothing was registered";
    close(p[0]);
    close(p[1]);
}

}  // namespace
