// The fiber dump of a scripted scene against the recording host, whose
// virtual clock makes every figure exact, and the looper command that
// answers with the same text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "looper/looper.h"
#include "tests/support/dump.h"
#include "tests/support/fibers.h"
#include "tests/support/recording_host.h"

using fiber::Fiber;
using testing::EndsWith;
using testsupport::dumpLines;
using testsupport::dumpText;
using testsupport::lineOf;
using testsupport::startFiber;
using testsupport::wordsOf;
namespace rec = kel::recording;

namespace {

constexpr unsigned int looperId = 7;
// No looper is built for this id: the post sent to it stays unanswered until the test calls
// rec::replyPost.
constexpr unsigned int peerId = 3;
constexpr int readFd = 613;
constexpr int transferFd = 614;

class DumpSceneTest : public testsupport::FiberTest {
protected:
    fiber::MultifiberLooper looper{looperId, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
};

// Parks four fibers on different waits, leaves a fifth scheduled but not run, and compares the
// dump with exact text. The fibers write to locals of this test by reference, so they have to
// finish before it returns.
TEST_F(DumpSceneTest, EveryKindOfWaitIsNamedAndTheLooperCommandAnswersTheSameText) {
    char byte = 0;
    int readResult = 0;
    Fiber* reader = startFiber([&] { readResult = fiber::fbread(readFd, &byte, 1); });
    reader->setName("reader");
    Fiber* sleeper = startFiber([] { fiber::msleep(1500); });
    kel::message question;
    question.setTo(peerId).setCommand(kel::CmdGet);
    kel::message answer;
    Fiber* asker = startFiber([&] { answer = fiber::exchangeMessage(question, 0); });
    int timedResult = 0;
    // With a timeout the read waits on two things at once, the descriptor and a 250 ms timer,
    // which the dump shows as "first of (...)".
    Fiber* timed = startFiber([&] { timedResult = fiber::read(transferFd, &byte, 1, 250); });
    Fiber* ready = testsupport::scheduleFiber([] {});
    ASSERT_EQ(rec::posts().size(), 1u);
    unsigned int postId = rec::posts()[0].id;

    std::string text = dumpText();
    std::vector<std::string> lines = dumpLines(text);
    // A heading line, six fibers (main, reader, sleeper, asker, timed, ready) and the totals line.
    ASSERT_EQ(lines.size(), 1 + 6 + 1u) << text;
    EXPECT_EQ(wordsOf(lineOf(text, reader))[6], "reader") << text;
    EXPECT_THAT(lineOf(text, reader), EndsWith(" fd 613 read (registry)")) << text;
    EXPECT_THAT(lineOf(text, sleeper), EndsWith(" timer 1500 ms left")) << text;
    EXPECT_THAT(lineOf(text, asker),
                EndsWith(" reply to post " + std::to_string(postId) + " sent to 3"))
        << text;
    EXPECT_THAT(lineOf(text, timed),
                EndsWith(" first of (fd 614 read (transfer), timer 250 ms left)"))
        << text;
    EXPECT_EQ(wordsOf(lineOf(text, ready))[1], "runnable") << text;
    EXPECT_EQ(wordsOf(lineOf(text, &mainFiber))[1], "running") << text;
    // The four waiting fibers account for the other totals: descriptors 613 and 614, the 1500 ms
    // sleep and the 250 ms read timeout, and the asker's post.
    EXPECT_EQ(
        lines.back(),
        "fibers 6: running 1, runnable 1, waiting 4, idle 0, finished 0; descriptors watched 2, "
        "timers pending 2, messages queued 0, posts awaiting replies 1");

    kel::message dumpRequest;
    dumpRequest.setTo(looperId).setCommand(fiber::CmdDumpFibers);
    // Forgets the calls recorded while the scene was set up, so that the reply is the only one
    // left to count.
    rec::clearCalls();
    looper.handle(dumpRequest);
    ASSERT_EQ(rec::calls().size(), 1u);
    EXPECT_EQ(rec::calls()[0].op, "reply");
    EXPECT_EQ(rec::calls()[0].msg.getString(fiber::KeyFiberDump), text);

    // Each wait gets its own ending: the break ends the untimed read, the clock passes both 250
    // and 1500 ms, and the reply wakes the asker. The results are checked only after drain() has
    // let the fibers run on.
    fiber::fbbreak(readFd);
    rec::advance(1500);
    rec::replyPost(postId, kel::message().setUnsigned(1, 42));
    drain();
    EXPECT_EQ(readResult, -4);
    EXPECT_EQ(timedResult, -4);
    EXPECT_EQ(answer.getUnsigned(1), 42u);
    std::string after = dumpText();
    // Heading, main fiber and totals: 1 + 1 + 1.
    EXPECT_EQ(dumpLines(after).size(), 3u) << "the finished fibers are gone from the list:\n"
                                           << after;
    EXPECT_NE(lineOf(after, &mainFiber), "") << after;
}

}  // namespace
