// Waiting for signals from a fiber while the loop and other fibers go on.
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/descriptor_exhaustion.h"
#include "tests/support/looper_fixture.h"

using fiber::Task;
using testsupport::LooperTest;
using testsupport::monotonicMs;

namespace {

sigset_t signals(std::initializer_list<int> numbers) {
    sigset_t set;
    sigemptyset(&set);
    for (int n : numbers) sigaddset(&set, n);
    return set;
}

// waitSignal leaves its signals blocked: each test gives the process its
// mask back, with nothing of its signals left pending.
class WaitSignalTest : public LooperTest {
protected:
    sigset_t used = signals({SIGUSR1, SIGUSR2, SIGWINCH});
    sigset_t saved;

    // With a null set the first argument is ignored, so this only reads the current mask.
    WaitSignalTest() { pthread_sigmask(SIG_BLOCK, nullptr, &saved); }
    ~WaitSignalTest() override {
        // The order matters: block first, so no used signal is delivered; then take what is
        // pending, since restoring the mask would otherwise deliver it, and SIGUSR1 and SIGUSR2
        // end the process by default. The zero timeout makes sigtimedwait return -1 once nothing
        // is left.
        pthread_sigmask(SIG_BLOCK, &used, nullptr);
        const timespec none{0, 0};
        while (sigtimedwait(&used, nullptr, &none) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
};

TEST_F(WaitSignalTest, SignalToTheProcessWakesOnlyItsWaiter) {
    int received = 0;
    int ticks = 0;
    startThenShutdown([&] {
        testsupport::Ticker ticker(ticks);
        Task waiter =
            fiber::spawn([&] { received = fiber::waitSignal(signals({SIGUSR1}), 20000); });
        // Gives the waiter time to begin, which also blocks SIGUSR1 before kill sends it.
        fiber::msleep(50);
        EXPECT_FALSE(waiter.done());
        int ticksBefore = ticks;
        kill(getpid(), SIGUSR1);
        waiter.join();
        EXPECT_GT(ticksBefore, 0) << "other fibers ran while it waited";
    });
    ASSERT_TRUE(runLoop());
    EXPECT_EQ(received, SIGUSR1);
}

TEST_F(WaitSignalTest, PendingSignalIsTakenAtOnceAndALimitEndsTheWait) {
    int pending = 0, timedOut = 0, interrupted = 0;
    long long timedOutMs = 0;
    // Blocked before raise, so SIGUSR2 stays pending for the wait instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &used, nullptr);
    raise(SIGUSR2);
    startThenShutdown([&] {
        pending = fiber::waitSignal(signals({SIGUSR1, SIGUSR2}), 20000);
        long long start = monotonicMs();
        // The first wait consumed SIGUSR2, so this one can only run to its limit.
        timedOut = fiber::waitSignal(signals({SIGUSR2}), 100);
        timedOutMs = monotonicMs() - start;
        Task waiter = fiber::spawn([&] { interrupted = fiber::waitSignal(signals({SIGUSR1})); });
        fiber::msleep(20);
        waiter.interrupt(1);
        waiter.join();
    });
    ASSERT_TRUE(runLoop());
    EXPECT_EQ(pending, SIGUSR2);
    // The limit and the interrupt give the same -4, so the value alone does not tell them apart.
    EXPECT_EQ(timedOut, -4);
    EXPECT_GE(timedOutMs, 99);
    EXPECT_EQ(interrupted, -4);
}

// Lets no descriptor be opened while it lives.
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        getrlimit(RLIMIT_NOFILE, &saved);
        // dup takes the lowest free number, so all below it are in use. With 0 to 6 open it gives
        // 7, and a soft limit of 7 leaves no number to hand out, while open descriptors keep
        // working.
        int lowestFree = dup(0);
        close(lowestFree);
        rlimit none = saved;
        none.rlim_cur = rlim_t(lowestFree);
        setrlimit(RLIMIT_NOFILE, &none);
    }
    ~DescriptorsExhausted() { restore(); }
    void restore() { setrlimit(RLIMIT_NOFILE, &saved); }

private:
    rlimit saved;
};

TEST_F(WaitSignalTest, AWaitOutOfDescriptorsRetriesAndASetKeepsItsDescriptor) {
    if (const char* why = testsupport::whyDescriptorsCannotRunOut()) GTEST_SKIP() << why;
    const sigset_t set = signals({SIGUSR1, SIGWINCH});
    int received = 0, again = 0;
    int ticks = 0;
    bool doneWhileExhausted = true;
    startThenShutdown([&] {
        testsupport::Ticker ticker(ticks);
        {
            DescriptorsExhausted exhausted;
            Task waiter = fiber::spawn([&] { received = fiber::waitSignal(set, 20000); });
            // Spans three retry periods with no descriptor to be had, so the wait must have kept
            // trying rather than failed.
            fiber::msleep(3 * fiber::signalRetryMs);
            doneWhileExhausted = waiter.done();
            exhausted.restore();
            kill(getpid(), SIGUSR1);
            waiter.join();
        }
        DescriptorsExhausted exhausted;
        // The first wait left SIGWINCH blocked, so it stays pending; unblocked, it would be
        // discarded by default.
        raise(SIGWINCH);
        again = fiber::waitSignal(set, 1000);
    });
    ASSERT_TRUE(runLoop());
    EXPECT_FALSE(doneWhileExhausted) << "returned at once, result " << received;
    EXPECT_GT(ticks, 0);
    EXPECT_EQ(received, SIGUSR1);
    EXPECT_EQ(again, SIGWINCH) << "the second wait needs no new descriptor";
}

}  // namespace
