// The dump command asked over the real bus, by a fiber of the process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/dump.h"
#include "tests/support/looper_fixture.h"

using fiber::Fiber;
using testing::ContainsRegex;
using testing::EndsWith;
using testsupport::dumpLines;
using testsupport::lineOf;
using testsupport::LooperTest;

namespace {

// The asking fiber posts to its own process's looper and sleeps until the reply, so the table is
// built in the middle of the exchange. That is why the asker shows up as waiting on its own post
// and the totals count one post awaiting a reply.
TEST_F(LooperTest, TheDumpCommandAnswersWithTheTableOfFibers) {
    std::string dump;
    Fiber* asker = nullptr;
    startThenShutdown([&] {
        asker = Fiber::current;
        asker->setName("asker");
        kel::message request;
        request.setTo(looper.id()).setCommand(fiber::CmdDumpFibers);
        dump = fiber::exchangeMessage(request, 0).getString(fiber::KeyFiberDump);
    });
    ASSERT_TRUE(runLoop());
    std::vector<std::string> lines = dumpLines(dump);
    // One line each for the main fiber, the asker and the totals is the least a valid dump can
    // hold.
    ASSERT_GE(lines.size(), 3u) << dump;
    EXPECT_THAT(lineOf(dump, &mainFiber), ContainsRegex(" running .* main$")) << dump;
    EXPECT_THAT(lineOf(dump, asker),
                ContainsRegex(" waiting .* asker +reply to post [0-9]+ sent to 0$"))
        << dump;
    EXPECT_THAT(lines.back(), EndsWith("messages queued 0, posts awaiting replies 1")) << dump;
}

}  // namespace
