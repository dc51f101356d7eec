#pragma once
// Fiber tests against the recording host: each test ends with the main
// fiber alone, the descriptor registry empty and no host timer pending.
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

// The same with the recording runner built: getRunner() returns it.
class RecordingRunnerTest : public RecordingHostTest {
protected:
    kel::ThinRunner runner;
};

}  // namespace testsupport
