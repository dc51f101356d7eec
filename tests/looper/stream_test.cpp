// Stream on the real host: lines cut from a byte stream however it arrives,
// buffered bytes before new reads, limits and interrupts, and closes that
// wake every waiter and never touch the number again.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/dump.h"
#include "tests/support/looper_fixture.h"

using fiber::Stream;
using testsupport::LooperTest;
using testsupport::startFiber;

namespace {

// Ownership is split: the stream closes ours, and this struct closes peer alone. A Pair that is
// never given to a stream would leave ours open.
struct Pair {
    int ours = -1;  // given to the stream, which closes it
    int peer = -1;
    Pair() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ours = sv[0];
        peer = sv[1];
    }
    ~Pair() { closePeer(); }
    // Gives the stream its end of file once it has read what was sent. Setting peer to -1 lets the
    // destructor follow an explicit call without closing the number twice.
    void closePeer() {
        if (peer >= 0) close(peer);
        peer = -1;
    }
    void say(const std::string& text) const {
        EXPECT_EQ(::write(peer, text.data(), text.size()), ssize_t(text.size()));
    }
};

// What each readLine returned, until the end of file or a failure.
std::vector<std::string> readLines(Stream& stream, unsigned int maxLen) {
    // A line that is too long does not end the loop, since the stream can go on after it:
    // "abcd\nok\n" with a maximum of 3 gives "<too long>", then "ok". The limit of 10000 ms turns
    // a reader that is stuck into a "<failed ...>" entry instead of a hang.
    std::vector<std::string> results;
    std::string line;
    for (;;) {
        int got = stream.readLine(line, maxLen, 10000);
        if (got == 1) {
            results.push_back(line);
        } else if (got == -1 && errno == EMSGSIZE) {
            // errno counts only together with -1, so the result is tested first.
            results.push_back("<too long>");
        } else {
            results.push_back(got == 0 ? "<end>" : "<failed " + std::to_string(got) + ">");
            return results;
        }
    }
}

// maxLen counts the bytes of a line without its line end. In "abc\r" with a maximum of 3 the CR
// cannot be judged until the next byte comes: "\n" makes it the line "abc", while "d" makes the
// line too long.
struct LineCase {
    const char* name;
    std::vector<std::string> chunks;  // written one by one, the reader waiting in between
    unsigned int maxLen;
    unsigned int readBuffer;
    std::vector<std::string> results;
};

TEST_F(LooperTest, ReadLineCutsLinesHoweverTheBytesArrive) {
    // Longer than the read buffer of 8 in its case but within the maximum of 200, so the line has
    // to be put together from many reads.
    const std::string longLine(100, 'x');
    const std::vector<LineCase> cases = {
        {"lines and a last fragment", {"a\nb\r\n", "c"}, 8, 4096, {"a", "b", "c", "<end>"}},
        {"a line in two reads", {"ab", "c\n"}, 8, 4096, {"abc", "<end>"}},
        {"empty lines", {"\n\r\n"}, 8, 4096, {"", "", "<end>"}},
        {"the CR of a CRLF is not counted", {"abc\r", "\n"}, 3, 4096, {"abc", "<end>"}},
        {"too long, then a line", {"abcd\nok\n"}, 3, 4096, {"<too long>", "ok", "<end>"}},
        {"too long without a newline", {"abcde"}, 3, 4096, {"<too long>", "<end>"}},
        {"a CR that is no CRLF", {"abc\r", "d\n"}, 3, 4096, {"<too long>", "<end>"}},
        {"longer than the buffer",
         {longLine.substr(0, 30), longLine.substr(30) + "\nz\n"},
         200,
         8,
         {longLine, "z", "<end>"}},
        {"a fragment ending in CR", {"a\r"}, 8, 4096, {"a\r", "<end>"}},
    };
    startThenShutdown([&] {
        for (const LineCase& c : cases) {
            Pair pair;
            Stream stream(pair.ours, c.readBuffer);
            std::vector<std::string> results;
            fiber::Task reader =
                fiber::spawn([&] { results = readLines(stream, c.maxLen); }, 64 * 1024);
            for (const std::string& chunk : c.chunks) {
                pair.say(chunk);
                fiber::msleep(20);  // the reader takes each chunk in a read of its own
            }
            // The reader stops only at the end of file or on a failure, so the peer is closed
            // before the join; otherwise the join would last until the reader's limit.
            pair.closePeer();
            reader.join();
            EXPECT_EQ(results, c.results) << c.name;
        }
    });
    ASSERT_TRUE(runLoop());
}

TEST_F(LooperTest, ReadTakesBufferedBytesBeforeNewOnes) {
    startThenShutdown([&] {
        Pair pair;
        Stream stream(pair.ours);
        pair.say("line\nrest");
        std::string line;
        ASSERT_EQ(stream.readLine(line, 64, 10000), 1);
        EXPECT_EQ(line, "line");
        // "rest" is in the buffer but has no newline, so it does not count as a line.
        EXPECT_TRUE(!stream.hasLine());
        char buf[64];
        ASSERT_EQ(stream.read(buf, 2, 10000), 2);
        EXPECT_EQ(std::string(buf, 2), "re");
        // There is room for 64 bytes, yet read returns the 2 that are buffered and does not wait
        // to fill the rest.
        ASSERT_EQ(stream.read(buf, sizeof buf, 10000), 2);
        EXPECT_EQ(std::string(buf, 2), "st");
        pair.say("more");
        ASSERT_EQ(stream.read(buf, sizeof buf, 10000), 4);
        EXPECT_EQ(std::string(buf, 4), "more");
        pair.closePeer();
        EXPECT_EQ(stream.read(buf, sizeof buf, 10000), 0);
    });
    ASSERT_TRUE(runLoop());
}

// A limit that passes and an interrupt give the same result, waitEnded, and neither closes the
// stream: it is used again after each.
TEST_F(LooperTest, LimitsAndInterruptsEndWaitsAndKeepWhatCame) {
    startThenShutdown([&] {
        Pair pair;
        Stream stream(pair.ours);
        std::string line;
        char buf[16];
        EXPECT_EQ(stream.readLine(line, 64, 30), fiber::waitEnded);
        EXPECT_EQ(stream.read(buf, sizeof buf, 30), fiber::waitEnded);
        pair.say("ab");
        EXPECT_EQ(stream.readLine(line, 64, 30), fiber::waitEnded) << "no newline yet";
        pair.say("c\n");
        EXPECT_EQ(stream.readLine(line, 64, 10000), 1);
        EXPECT_EQ(line, "abc") << "what came before the limit was kept";

        fiber::Task reader = fiber::spawn([&] {
            std::string mine;
            EXPECT_EQ(stream.readLine(mine, 64), fiber::waitEnded);
        });
        // Lets the reader reach its wait, so that the dump has something to show.
        fiber::msleep(20);
        EXPECT_NE(
            testsupport::dumpText().find("fd " + std::to_string(stream.fd()) + " read (stream)"),
            std::string::npos)
            << "the dump names what the reader waits for";
        // The reader has no limit and nothing more is sent, so without the interrupt the join
        // would never return.
        reader.interrupt(1);
        reader.join();

        // A writer whose peer never reads fills the socket, then waits.
        std::vector<char> big(4 << 20, 'x');
        EXPECT_EQ(stream.writeAll(big.data(), unsigned(big.size()), 50), fiber::waitEnded);
    });
    ASSERT_TRUE(runLoop());
}

TEST_F(LooperTest, ClosesWakeEveryWaiterAndNeverTouchTheNumberAgain) {
    startThenShutdown([&] {
        for (bool byFbclose : {false, true}) {
            Pair pair;
            // Kept apart from the stream, since the number is needed after the close, both to see
            // it given out again and to check that it stays open.
            const int number = pair.ours;
            auto stream = std::make_unique<Stream>(number);
            // Index 0 is the reader, 1 the writer. They start at 0, which neither -1 nor EBADF can
            // be mistaken for.
            int results[2] = {0, 0}, errors[2] = {0, 0};
            fiber::Task reader = fiber::spawn([&] {
                std::string line;
                results[0] = stream->readLine(line, 64);
                // Saved in the fiber right after the call, before other code that runs on the
                // thread can change errno.
                errors[0] = errno;
            });
            fiber::Task writer = fiber::spawn([&] {
                std::vector<char> big(4 << 20, 'x');
                results[1] = stream->writeAll(big.data(), unsigned(big.size()));
                errors[1] = errno;
            });
            // Both fibers must be waiting before the close: the reader because nothing was sent,
            // the writer because nobody reads its 4 MiB.
            fiber::msleep(20);
            EXPECT_EQ(byFbclose ? fiber::fbclose(number) : stream->close(), 0);
            // Only after both joins are the results filled in, and the stream is no longer in use
            // by another fiber.
            reader.join();
            writer.join();
            for (int i : {0, 1}) {
                EXPECT_EQ(results[i], -1) << i << (byFbclose ? " fbclose" : " close");
                EXPECT_EQ(errors[i], EBADF) << i;
            }
            // The number goes to another file; the stream leaves it alone.
            int next = dup(pair.peer);
            ASSERT_EQ(next, number);
            std::string line;
            EXPECT_EQ(stream->readLine(line, 64), -1);
            EXPECT_EQ(errno, EBADF);
            EXPECT_EQ(stream->close(), -1);
            // Destroyed by hand, so that the check below can see whether the destructor closed a
            // number that is no longer its own. F_GETFD fails on a number that is not open.
            stream.reset();
            EXPECT_NE(fcntl(number, F_GETFD), -1) << "the next file's number was closed";
            close(next);
        }
    });
    ASSERT_TRUE(runLoop());
}

// Each call fails at once without a wait, so this test needs neither a fiber nor a running loop.
TEST_F(LooperTest, StreamOfANumberNotOpenIsClosedFromTheStart) {
    Stream stream(-1);
    std::string line;
    char buf[4];
    EXPECT_EQ(stream.readLine(line, 8), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(stream.read(buf, sizeof buf), -1);
    EXPECT_EQ(stream.writeAll(buf, sizeof buf), -1);
    EXPECT_EQ(stream.close(), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
