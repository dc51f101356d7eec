// The threads' side of the notifier and the offload pool, with no fiber
// switch, so that ThreadSanitizer, which cannot follow the fibers' stacks,
// can watch it: the main fiber registers probes as sleepers and turns the
// loop by hand. Many threads notify at once; many jobs are out at once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "looper/looper.h"
#include "tests/support/clock.h"
#include "tests/support/fibers.h"

using testsupport::Probe;

namespace {

class CrossThread : public testsupport::FiberTest {
protected:
    fiber::MultifiberLooper looper;

    // Turns the loop until done() holds; false after a bounded time.
    template <class Done>
    bool turnUntil(Done done) {
        long long until = testsupport::monotonicMs() + 20000;
        while (!done()) {
            if (testsupport::monotonicMs() > until) return false;
            looper.runOnce();
        }
        return true;
    }
};

TEST_F(CrossThread, NoNotificationIsLostAmongManyThreads) {
    constexpr int threads = 4, each = 2000;
    fiber::Notifier notifier;
    std::atomic<int> sent{0};
    std::vector<std::thread> notifiers;
    for (int t = 0; t < threads; ++t)
        notifiers.emplace_back([&] {
            for (int i = 0; i < each; ++i) {
                sent.fetch_add(1);
                notifier.notify();
            }
        });
    // Whatever was sent before a wake-up is seen after it: a lost one would
    // leave the last increments unseen and the probe waiting.
    Probe probe;
    bool registered = false;
    bool finished = turnUntil([&] {
        if (!probe.wokenBy.empty()) {
            probe.wokenBy.clear();
            registered = false;
        }
        if (sent.load() == threads * each) return true;
        if (!registered) notifier.addSleeper(&probe);
        registered = true;
        return false;
    });
    for (std::thread& t : notifiers) t.join();
    if (registered) notifier.removeSleeper(&probe);
    EXPECT_TRUE(finished);
    EXPECT_EQ(looper.watchedDescriptors(), 0u);
}

TEST_F(CrossThread, EveryOffloadedJobComesBackOnceWithItsResult) {
    fiber::setOffloadThreads(3);
    auto work = [](int i) { return [i] { return std::make_unique<int>(i * i); }; };
    using Call = fiber::detail::OffloadCall<decltype(work(0)), std::unique_ptr<int>>;
    constexpr int jobs = 200;
    std::vector<std::unique_ptr<Call>> calls;
    std::vector<Probe> probes(jobs);
    for (int i = 0; i < jobs; ++i) {
        calls.push_back(std::make_unique<Call>(work(i)));
        fiber::detail::submitOffload(calls.back().get());
        calls.back()->done.addSleeper(&probes[i]);
    }
    bool finished = turnUntil([&] {
        for (const auto& call : calls)
            if (!call->finished) return false;
        return true;
    });
    fiber::setOffloadThreads(2);
    ASSERT_TRUE(finished);
    for (int i = 0; i < jobs; ++i) {
        EXPECT_EQ(probes[i].wokenBy.size(), 1u) << i;
        ASSERT_TRUE(calls[i]->result && *calls[i]->result) << i;
        EXPECT_EQ(**calls[i]->result, i * i);
    }
    EXPECT_EQ(looper.watchedDescriptors(), 0u);
}

}  // namespace
