// The loop fixture itself: a test that gives up on its loop must not leave
// fibers that later run on its locals or on reused descriptor numbers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/io_channels.h"
#include "tests/support/looper_fixture.h"

namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::startFiber;

// A test run by hand, as gtest would run it.
struct ByHand : testsupport::LooperTest {
    virtual void body() = 0;
    void TestBody() override { body(); }
    void runAll() {
        SetUp();
        body();
        TearDown();
    }
};

// Two tests of one binary, run in a child: their failures stay there.
struct GivesUp : ByHand {
    void body() override {
        iotest::Channel c = iotest::channel(iotest::Transport::SocketPair, true);
        std::vector<int> results;  // gone when the test returns
        startFiber([&] { results.push_back(fiber::fbread(c.in, nullptr, 1)); });
        startFiber([&] {
            for (;;) {  // ignores every interrupt: only abandoning stops it
                fiber::msleep(10);
                results.push_back(0);
            }
        });
        if (!runLoop(200)) std::printf("gave up\n");
    }
};

struct ReusesTheNumbers : ByHand {
    void body() override {
        iotest::Channel c = iotest::channel(iotest::Transport::SocketPair, true);
        char byte = 'x';
        int got = -9;
        startThenShutdown([&] { got = fiber::fbread(c.in, &byte, 1); });
        startFiber([&] { fiber::fbwrite(c.out, &byte, 1); });
        if (runLoop() && got == 1) std::printf("next test passed\n");
    }
};

TEST(LooperFixture, ATestThatGivesUpEndsOrAbandonsItsFibersAndTheNextOneRunsClean) {
    testsupport::ChildResult child = testsupport::runInChild([] {
        GivesUp().runAll();
        std::printf("failed: %s\n", testing::Test::HasFailure() ? "yes" : "no");
        ReusesTheNumbers().runAll();
    });
    EXPECT_EQ(child.signal, 0) << child.err;
    EXPECT_THAT(child.out, StartsWith("gave up\n"));
    EXPECT_THAT(child.out, HasSubstr("1 fibers still alive at the end; abandoned"))
        << "the reader ends when its wait is broken; the sleeper is abandoned";
    EXPECT_THAT(child.out, EndsWith("failed: yes\nnext test passed\n"));
}

}  // namespace
