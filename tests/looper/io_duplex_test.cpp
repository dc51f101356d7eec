// Full duplex on TCP over loopback: at each end of a connection one fiber
// writes and another reads the same socket at the same time, so the
// descriptor's registration serves a reader and a writer at once. Each
// direction is a reproducible stream whose checksum the reader compares
// with the writer's. The sockets are non-blocking: a blocking write of
// megabytes would hold the only thread while the peer's reader waits on it.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "tests/support/faults.h"
#include "tests/support/io_channels.h"
#include "tests/support/looper_fixture.h"

using iotest::Channel;
using testsupport::LooperTest;
using testsupport::startFiber;

namespace {

// Generates a stream of bytes four at a time; every seed gives another.
struct Stream {
    std::uint32_t x;
    explicit Stream(std::uint32_t seed) : x(seed * 2654435761u + 1) {}
    void fill(unsigned char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; i += 4) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            std::memcpy(p + i, &x, std::min<std::size_t>(4, n - i));
        }
    }
};

// What one direction of one connection saw.
struct Direction {
    iotest::Checksum sent, received;
    std::size_t sentBytes = 0, receivedBytes = 0;
    int writeResult = 0;  // the last fbwriteall result
    int readResult = 0;   // the last fbread result: 0 at the end of the stream
};

class DuplexTest : public LooperTest {
protected:
    static constexpr unsigned int chunk = 64 * 1024;

    // Writes bytes of a stream to fd in chunks, then ends that direction.
    static void writeStream(int fd, std::size_t bytes, std::uint32_t seed, Direction& d) {
        std::vector<unsigned char> buf(chunk);
        Stream stream(seed);
        while (d.sentBytes < bytes) {
            unsigned int n = unsigned(std::min<std::size_t>(chunk, bytes - d.sentBytes));
            stream.fill(buf.data(), n);
            d.writeResult = fiber::fbwriteall(fd, buf.data(), n);
            if (d.writeResult != int(n)) return;
            d.sent.add(buf.data(), n);
            d.sentBytes += n;
        }
        shutdown(fd, SHUT_WR);
    }

    static void readStream(int fd, Direction& d) {
        std::vector<unsigned char> buf(chunk);
        while ((d.readResult = fiber::fbread(fd, buf.data(), chunk)) > 0) {
            d.received.add(buf.data(), std::size_t(d.readResult));
            d.receivedBytes += std::size_t(d.readResult);
        }
    }

    // Moves `bytes` each way over each of `connections` connections at once.
    void runDuplex(int connections, std::size_t bytes) {
        std::vector<Channel> channels;
        std::vector<Direction> toServer(connections), toClient(connections);
        for (int i = 0; i < connections; ++i) {
            channels.push_back(iotest::tcpPair());
            ASSERT_TRUE(channels.back().ok()) << "connection " << i;
            iotest::setNonBlocking(channels.back().in, true);
            iotest::setNonBlocking(channels.back().out, true);
            testsupport::injectFaults(channels.back().in);
            testsupport::injectFaults(channels.back().out);
        }
        int running = 4 * connections;
        auto finished = [&] {
            if (--running == 0) looper.shutdown();
        };
        for (int i = 0; i < connections; ++i) {
            int client = channels[i].out, server = channels[i].in;
            Direction& up = toServer[i];
            Direction& down = toClient[i];
            startFiber(
                [=, &up, &finished] { writeStream(client, bytes, 2 * i + 1, up), finished(); });
            startFiber([=, &down, &finished] { readStream(client, down), finished(); });
            startFiber(
                [=, &down, &finished] { writeStream(server, bytes, 2 * i + 2, down), finished(); });
            startFiber([=, &up, &finished] { readStream(server, up), finished(); });
        }
        ASSERT_TRUE(runLoop(FIBERLOOP_IO_LOOP_LIMIT_MS)) << running << " fibers still running";
        for (int i = 0; i < connections; ++i) {
            for (Direction* d : {&toServer[i], &toClient[i]}) {
                SCOPED_TRACE(testing::Message()
                             << "connection " << i << (d == &toServer[i] ? " up" : " down"));
                EXPECT_EQ(d->sentBytes, bytes);
                EXPECT_EQ(d->readResult, 0);
                EXPECT_EQ(d->receivedBytes, bytes);
                EXPECT_EQ(d->received.result(), d->sent.result());
            }
        }
    }
};

TEST_F(DuplexTest, EightMegabytesEachWayOnOneConnection) {
    runDuplex(1, FIBERLOOP_IO_DUPLEX_BYTES);
}

TEST_F(DuplexTest, HundredConnectionsAtOnce) { runDuplex(100, FIBERLOOP_IO_DUPLEX_MANY_BYTES); }

}  // namespace
