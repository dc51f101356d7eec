// fiber::TaskGroup against the recording host: tasks forgotten as they
// end, interrupting and joining all, limits, and the checked errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "looper/looper.h"
#include "tests/support/misuse.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/recording_host.h"

using fiber::Fiber;
using fiber::TaskGroup;
using testing::ElementsAre;
using testsupport::expectMisuse;
using testsupport::startFiber;
using testsupport::Trace;
namespace rec = kel::recording;

namespace {

using TaskGroupTest = testsupport::RecordingRunnerTest;

// Spawned tasks first run in drain, so all three count as running until then. The joiner is
// started while two of them still wait, and interruptAll, not a signal, is what lets it finish.
TEST_F(TaskGroupTest, InterruptAllEndsTheTasksAndJoinAllWaitsForThem) {
    TaskGroup clients;
    fiber::Signal never;
    for (const char* name : {"a", "b"})
        clients.spawn(
            [&, name] {
                // Nobody wakes this signal, so only the interrupt gets a task to its trace entry.
                // name is captured by copy because the loop variable is gone when the task runs.
                fiber::waitFor(&never);
                trace.push_back(name);
            },
            16 * 1024, name);
    clients.spawn([] {});
    EXPECT_EQ(clients.running(), 3u);
    drain();
    EXPECT_EQ(clients.running(), 2u) << "an ended task is forgotten";
    bool joined = false;
    startFiber([&] { joined = clients.joinAll(); });
    clients.interruptAll();
    drain();
    EXPECT_TRUE(joined);
    EXPECT_EQ(clients.running(), 0u);
    EXPECT_EQ(trace, (Trace{"a", "b"}));
}

TEST_F(TaskGroupTest, JoinAllGivesUpAtItsLimitOrOnAnInterrupt) {
    TaskGroup group;
    fiber::Signal release;
    group.spawn([&] { fiber::waitFor(&release); });
    int results[2] = {-1, -1};
    // 45 ms appears as 5 ticks below, not the 4 that truncation would give. The second joiner has
    // no limit and adds no timer.
    startFiber([&] { results[0] = group.joinAll(45); });
    Fiber* interrupted = startFiber([&] { results[1] = group.joinAll(); });
    EXPECT_THAT(rec::log(), ElementsAre("addTimer(5) -> #1"));
    rec::fireTimer(rec::timers().at(0).handle);
    interrupted->interrupt(1);
    drain();
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    // Neither joiner ended the task by giving up. It has to end before the group is destroyed,
    // which is a checked error otherwise.
    release.wakeupAll();
    drain();
    EXPECT_EQ(group.running(), 0u);
    startFiber([&] { results[0] = group.joinAll(); });
    EXPECT_EQ(results[0], 1) << "nothing to wait for";
}

TEST_F(TaskGroupTest, MisuseIsACheckedError) {
    expectMisuse(
        [] {
            // Declared before the group, so that it is still alive when the group's destructor
            // runs.
            fiber::Signal never;
            TaskGroup group;
            group.spawn([&] { fiber::waitFor(&never); });
            Fiber::yield();
        },
        "fiber::TaskGroup destroyed while its tasks still run");
    expectMisuse(
        [] {
            TaskGroup group;
            group.spawn([&] { group.joinAll(); });
            // Gives the task its turn, so that it calls joinAll while the group still exists.
            Fiber::yield();
        },
        "fiber::TaskGroup joined from one of its own tasks");
}

}  // namespace
