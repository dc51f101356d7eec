// The host calls of a Stream, against the recording host with readiness
// fired by hand: its registration lives as long as the stream, so the
// steady state of a request and its answer costs no host call at all.
#include <errno.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "looper/looper.h"
#include "tests/support/fibers.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/recording_host.h"
#include "tests/support/socket_pair.h"

using testsupport::startFiber;
using Log = std::vector<std::string>;

namespace {

// The stream gets a duplicate of one end, so closing its number leaves sv free to close its own
// two. Nothing happens by itself here: a test writes at the peer, fires the readiness by hand,
// then drains so that woken fibers run. calls() hands over the host calls made since it was last
// asked, so each check covers only the steps after the one before.
class StreamHostCallsTest : public testsupport::RecordingRunnerTest {
protected:
    testsupport::SocketPair sv;
    int number = dup(sv[0]);  // the stream's own, so that it may close it

    std::string n() const { return std::to_string(number); }
    void say(const char* text) {
        ASSERT_EQ(::write(sv[1], text, strlen(text)), ssize_t(strlen(text)));
    }
};

TEST_F(StreamHostCallsTest, RequestsAndAnswersInSteadyStateMakeNoHostCall) {
    std::vector<std::string> lines;
    int last = 0, error = 0;
    {
        fiber::Stream stream(number);
        EXPECT_EQ(calls(), Log{"addSocket(" + n() + ", 1)"});
        startFiber([&] {
            std::string line;
            while ((last = stream.readLine(line, 64)) == 1) {
                lines.push_back(line);
                // The answer waits until no complete line is left in the buffer. With
                // "two\nthree\n" hasLine() still holds after "two", so only "three" is answered;
                // the three requests thus give three writes of 3 bytes, the 9 read below.
                if (!stream.hasLine()) stream.writeAll("ok\n", 3);
            }
            error = errno;
        });
        for (const char* request : {"one\n", "two\nthree\n", "four\n"}) {
            say(request);
            kel::recording::fireSocket(number, kel::Readable);
            drain();
        }
        EXPECT_EQ(calls(), Log{}) << "the stream kept its interest across every wait";
        EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three", "four"}));
        char answers[64] = {};
        EXPECT_EQ(::read(sv[1], answers, sizeof answers), 9)
            << "one write for both lines of a read";
        kel::recording::fireSocket(number, kel::Readable);  // a report that finds nothing to read
        drain();
        EXPECT_EQ(calls(), Log{}) << "nothing to read: back to the wait, no host call";
        // The fiber is still waiting in readLine here. The close wakes it, but it runs only in the
        // drain that follows, where the call gives -1 and ends its loop.
        EXPECT_EQ(stream.close(), 0);
        EXPECT_EQ(calls(), Log{"forgetSocket(" + n() + ")"}) << "closed as fbclose closes";
        drain();
        EXPECT_EQ(last, -1);
        EXPECT_EQ(error, EBADF);
    }
    // The stream has been destroyed by now, and its destructor must not forget the socket a second
    // time.
    EXPECT_EQ(calls(), Log{}) << "closed once";
}

TEST_F(StreamHostCallsTest, ReadinessWithNobodyWaitingDropsInterestUntilTheNextWait) {
    fiber::Stream stream(number);
    // Takes the addSocket of the constructor out of the log.
    calls();
    say("early\n");
    kel::recording::fireSocket(number, kel::Readable);
    EXPECT_EQ(calls(), Log{"changeSocket(" + n() + ", ctx, 0)"}) << "else reported in every pass";
    kel::recording::fireSocket(number, kel::Readable);
    EXPECT_EQ(calls(), Log{}) << "no callback without interest";
    std::string line;
    int got = 0;
    startFiber([&] { got = stream.readLine(line, 64); });
    EXPECT_EQ(got, 1) << "the report was kept: read at once, without a wait";
    EXPECT_EQ(line, "early");
    // The first readLine used up what had come, so this one has to wait and asks for its interest
    // again. That is the only host call of both reads.
    startFiber([&] { got = stream.readLine(line, 64); });
    EXPECT_EQ(calls(), Log{"changeSocket(" + n() + ", ctx, 1)"});
    say("late\n");
    kel::recording::fireSocket(number, kel::Readable);
    drain();
    EXPECT_EQ(line, "late");
    EXPECT_EQ(calls(), Log{});
}

TEST_F(StreamHostCallsTest, WriteWaitsForRoomOnlyForWhatTheSocketLeft) {
    fiber::Stream stream(number);
    calls();
    // 1 MiB, meant to be more than the socket takes at once, so that writeAll has to wait part
    // way.
    std::vector<char> big(1 << 20, 'x');
    int written = 0;
    startFiber([&] { written = stream.writeAll(big.data(), unsigned(big.size())); });
    EXPECT_EQ(calls(), Log{"changeSocket(" + n() + ", ctx, 5)"}) << "the socket took only part";
    std::size_t received = 0;
    char sink[65536];
    // written stays 0 until writeAll returns. Each round empties the peer's side first, so that
    // there is room when Writable is fired; the inner loop ends only because a read of the empty
    // peer fails instead of blocking.
    while (written == 0) {
        for (ssize_t r; (r = ::read(sv[1], sink, sizeof sink)) > 0;) received += std::size_t(r);
        kel::recording::fireSocket(number, kel::Writable);
        drain();
    }
    // The last part was written after the last read in the loop, so it is still in the socket.
    for (ssize_t r; (r = ::read(sv[1], sink, sizeof sink)) > 0;) received += std::size_t(r);
    EXPECT_EQ(written, int(big.size()));
    EXPECT_EQ(received, big.size());
    Log log = calls();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "changeSocket(" + n() + ", ctx, 1)")
        << "room is not watched once written";
}

}  // namespace
