#pragma once
// A connected AF_UNIX stream pair, both ends non-blocking, closed with the
// object: the descriptors of most tests that need a real one.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace testsupport {

struct SocketPair {
    int fd[2] = {-1, -1};

    SocketPair() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd), 0);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    ~SocketPair() {
        for (int f : fd)
            if (f >= 0) close(f);
    }

    int operator[](int side) const { return fd[side]; }
    // One byte from side: the other end becomes readable.
    void send(int side = 1) const { EXPECT_EQ(write(fd[side], "x", 1), 1); }
    // Reads side until nothing is left.
    void drain(int side = 0) const {
        char buf[64];
        while (read(fd[side], buf, sizeof buf) > 0) {
        }
    }
};

}  // namespace testsupport
