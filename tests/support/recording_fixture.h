#pragma once
// Fiber tests against the recording host: each test ends with the main
// fiber alone, the descriptor registry empty and no host timer pending.
#include <string>
#include <vector>

#include "looper/detail/fsock.h"
#include "tests/support/fibers.h"
#include "tests/support/recording_host.h"

namespace testsupport {

class RecordingHostTest : public FiberTest {
protected:
    void TearDown() override {
        FiberTest::TearDown();
        EXPECT_TRUE(fiber::FSock::fsocks.empty()) << "descriptors still in the registry at the end";
        fiber::FSock::fsocks.clear();  // left to leak rather than reach the next test
        EXPECT_TRUE(kel::recording::timers().empty()) << "a host timer still pending at the end";
    }
};

// The same with the recording runner built: getRunner() returns it, and
// building it starts the recording afresh.
class RecordingRunnerTest : public RecordingHostTest {
protected:
    kel::ThinRunner runner;

    // The calls recorded since the last look, as text.
    std::vector<std::string> calls() {
        std::vector<std::string> log = kel::recording::log();
        kel::recording::clearCalls();
        return log;
    }
};

}  // namespace testsupport
