// Fibers whose stacks cannot be mapped, run under the fault shim with a
// share of the stack mappings failing: each failure is reported to the
// caller, who goes on, and nothing crashes. Every fiber here is checked
// before it is scheduled, since any mapping may fail.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "tests/support/faults.h"
#include "tests/support/looper_fixture.h"

using testsupport::FnFiber;
using testsupport::LooperTest;

namespace {

constexpr unsigned int handlerId = 30;

TEST_F(LooperTest, FibersWhoseStackMappingFailedAreReportedAndTheOthersRun) {
    ASSERT_TRUE(testsupport::faultShimLoaded()) << "meant to run under the fault shim";
    std::uint64_t before = testsupport::faultsInjected();
    int started = 0, failed = 0, finished = 0;
    for (int i = 0; i < 200; ++i) {
        auto* f = new FnFiber([&] {
            if (++finished == started) looper.shutdown();
        });
        if (!f->valid()) {
            ++failed;
            delete f;
            continue;
        }
        ++started;
        f->schedule();
    }
    ASSERT_GT(started, 0);
    ASSERT_TRUE(runLoop());
    EXPECT_GT(failed, 0);
    EXPECT_EQ(std::uint64_t(failed), testsupport::faultsInjected() - before);
    EXPECT_EQ(finished, started);
}

TEST_F(LooperTest, SpawnsWhoseStackMappingFailedGiveInvalidHandlesAndTheOthersAreJoined) {
    std::uint64_t before = testsupport::faultsInjected();
    int failed = 0, finished = 0;
    std::vector<fiber::Task> tasks;
    for (int i = 0; i < 200; ++i) {
        errno = 0;
        fiber::Task t = fiber::spawn([&] { ++finished; });
        if (t.valid()) {
            tasks.push_back(t);
        } else {
            ++failed;
            EXPECT_EQ(errno, ENOMEM);
        }
    }
    ASSERT_FALSE(tasks.empty());
    // The joiner is a fiber of its own too; the loop ends when it has joined.
    fiber::Task joiner;
    while (!joiner.valid())
        joiner = fiber::spawn([&] {
            for (const fiber::Task& t : tasks) EXPECT_TRUE(t.join());
            looper.shutdown();
        });
    ASSERT_TRUE(runLoop());
    EXPECT_GT(failed, 0);
    EXPECT_GE(testsupport::faultsInjected() - before, std::uint64_t(failed));
    EXPECT_EQ(finished, int(tasks.size()));
}

// Answers from a fiber when it can have one, else at once with an error.
struct Server : kel::Handler {
    int refused = 0;
    void handle(const kel::message& m) override {
        bool scheduled = fiber::replyFromFiber(*this, m, [](const kel::message& r) {
            fiber::msleep(1);
            return r;
        });
        if (!scheduled) {
            ++refused;
            reply(m, kel::errorMsg(1, "no stack"));
        }
    }
};

TEST_F(LooperTest, EveryRequestIsAnsweredWhetherOrNotItsFiberCouldBeMade) {
    Server server;
    ASSERT_TRUE(looper.addHandler(handlerId, &server));
    int answered = 0, errors = 0, clients = 0;
    std::vector<FnFiber*> pending;
    for (int i = 0; i < 100; ++i) {
        auto* f = new FnFiber([&, i] {
            kel::message m;
            m.setTo(handlerId).setCommand(kel::CmdGet).setUnsigned(1, unsigned(i));
            kel::message reply = fiber::exchangeMessage(m, 10000);
            if (reply.isError())
                ++errors;
            else
                answered += reply.getUnsigned(1) == unsigned(i);
            if (--clients == 0) looper.shutdown();
        });
        if (f->valid()) {
            ++clients;
            pending.push_back(f);
        } else {
            delete f;
        }
    }
    ASSERT_GT(clients, 0);
    for (FnFiber* f : pending) f->schedule();
    ASSERT_TRUE(runLoop());
    EXPECT_EQ(answered + errors, int(pending.size()));
    EXPECT_EQ(errors, server.refused);
    EXPECT_GT(server.refused, 0);
    looper.removeHandler(handlerId);
}

}  // namespace
