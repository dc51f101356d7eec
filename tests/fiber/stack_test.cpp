#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/child.h"
#include "tests/support/fibers.h"

using fiber::Fiber;
using fiber::Signal;
using testsupport::FiberTest;
using testsupport::FnFiber;
using testsupport::runInChild;
using testsupport::startFiber;

namespace {

constexpr std::size_t kKiB = 1024;

std::size_t pageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// Puts `bytes` of frames on the stack, 1 KiB a frame, each written whole.
__attribute__((noinline)) unsigned descend(std::size_t bytes) {
    volatile unsigned char frame[kKiB - 64];
    std::memset(const_cast<unsigned char*>(frame), static_cast<int>(bytes), sizeof frame);
    unsigned below = bytes > kKiB ? descend(bytes - kKiB) : 0;
    return below + frame[bytes % sizeof frame];  // no tail call
}

// The permissions and bounds of the mapping that holds addr.
struct MapLine {
    std::uintptr_t start = 0, end = 0;
    std::string perms;
};

MapLine mappingOf(const void* addr) {
    MapLine found;
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (!maps) return found;
    auto at = reinterpret_cast<std::uintptr_t>(addr);
    unsigned long long start, end;
    char perms[8];
    char rest[512];
    while (std::fscanf(maps, "%llx-%llx %7s", &start, &end, perms) == 3) {
        if (!std::fgets(rest, sizeof rest, maps)) break;
        if (start <= at && at < end) {
            found = {static_cast<std::uintptr_t>(start), static_cast<std::uintptr_t>(end), perms};
            break;
        }
    }
    std::fclose(maps);
    return found;
}

TEST_F(FiberTest, StackIsReadableAndWritableNotExecutableWithAGuardPageBelow) {
    std::size_t page = pageSize();
    Fiber f(64 * kKiB + 1);
    ASSERT_TRUE(f.valid());
    EXPECT_EQ(f.stackSize, 64 * kKiB + page) << "whole pages, nothing more";
    auto* bottom = static_cast<unsigned char*>(f.stack);
    bottom[0] = 1;  // the lowest requested byte is usable
    MapLine usable = mappingOf(bottom);
    EXPECT_EQ(usable.perms, "rw-p");
    EXPECT_EQ(usable.start, reinterpret_cast<std::uintptr_t>(bottom));
    EXPECT_EQ(usable.end, reinterpret_cast<std::uintptr_t>(bottom) + f.stackSize);
    auto probe = runInChild([bottom] {
        signal(SIGSEGV, SIG_DFL);  // not a sanitizer's report
        (void)*static_cast<volatile unsigned char*>(bottom - 1);
    });
    EXPECT_EQ(probe.signal, SIGSEGV) << "the byte below the stack is a guard page";
}

TEST_F(FiberTest, TooSmallStacksAreRefusedAndTheSmallestAcceptedRuns) {
    for (unsigned size : {1u, 16u, 100u, 512u, Fiber::minStackSize - 1}) {
        errno = 0;
        Fiber f(size);
        EXPECT_FALSE(f.valid()) << size;
        EXPECT_EQ(f.stack, nullptr) << size;
        EXPECT_EQ(errno, EINVAL) << size;
        errno = 0;
        fiber::Task t = fiber::spawn([] {}, size);
        EXPECT_FALSE(t.valid()) << size;
        EXPECT_EQ(errno, EINVAL) << size;
    }
    int rounds = 0;
    auto* f = new FnFiber(
        [&] {
            ++rounds;
            Fiber::yield();
            ++rounds;
        },
        Fiber::minStackSize);
    ASSERT_TRUE(f->valid());
    f->start();
    drain();
    EXPECT_EQ(rounds, 2);
}

TEST_F(FiberTest, StackUsedGrowsWithDepthToAPage) {
    std::size_t page = pageSize();
    EXPECT_EQ(mainFiber.stackUsed(), 0u);
    std::size_t used[3] = {};
    const std::size_t depths[3] = {0, 16 * kKiB, 48 * kKiB};
    for (int i = 0; i < 3; ++i) {
        // Measured from inside: the library destroys the fiber when run returns.
        startFiber([&, i] {
            if (depths[i]) descend(depths[i]);
            used[i] = Fiber::current->stackUsed();
        });
    }
    EXPECT_GT(used[0], 0u);
    EXPECT_LE(used[0], 2 * page) << "a fiber that did nothing";
    for (int i = 1; i < 3; ++i) {
        EXPECT_GE(used[i], depths[i]) << depths[i];
        EXPECT_LE(used[i], depths[i] + depths[i] / 2 + 4 * page) << depths[i];
    }
}

// The victim's stack is mapped just below the one that overflows, where
// its run keeps a canary; a handler of the test's own checks it at the fault.
volatile unsigned char* victimCanary = nullptr;
constexpr std::size_t kCanarySize = 256;

bool canaryIntact() {
    for (std::size_t i = 0; i < kCanarySize; ++i)
        if (victimCanary[i] != 0xA5) return false;
    return true;
}

void installAltStack() {
    static char altStack[64 * 1024];
    stack_t ss = {};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    sigaltstack(&ss, nullptr);
}

void exitWithCanary(int) { _exit(canaryIntact() ? 42 : 43); }

TEST_F(FiberTest, OverflowFaultsAndLeavesTheNeighbouringStackIntact) {
    auto result = runInChild([] {
        auto* overflowing = new FnFiber([] { descend(64 * kKiB); }, 16 * kKiB);
        auto* victim = new FnFiber(
            [] {
                volatile unsigned char canary[kCanarySize];
                std::memset(const_cast<unsigned char*>(canary), 0xA5, sizeof canary);
                victimCanary = canary;
                static Signal never;
                fiber::waitFor(&never);
            },
            16 * kKiB);
        victim->start();
        installAltStack();
        struct sigaction action = {};
        action.sa_handler = exitWithCanary;
        action.sa_flags = SA_ONSTACK;
        sigaction(SIGSEGV, &action, nullptr);
        sigaction(SIGBUS, &action, nullptr);
        overflowing->start();
        _exit(canaryIntact() ? 1 : 2);  // the overflow went unnoticed
    });
    EXPECT_EQ(result.exitCode, 42) << "1: returned normally, 2 or 43: neighbour overwritten";
}

// The handlers the child starts with, whatever the build installed (a sanitizer's).
void defaultFaultActions() {
    signal(SIGSEGV, SIG_DFL);
    signal(SIGBUS, SIG_DFL);
}

// One frame larger than the stack and its guard page, touched at its low
// end first, as a callee's first store into a large local array would.
[[gnu::noinline]] void largeFrame() {
    volatile unsigned char frame[24 * kKiB];
    frame[0] = 1;
    frame[sizeof frame - 1] = 1;
}

// Built with stack clash protection, the frame's pages are touched on the
// way down, so the first lands in the guard page instead of the stack of
// the fiber mapped below.
TEST_F(FiberTest, AFrameLargerThanThePageFaultsInTheGuardAndIsReported) {
#ifndef FIBERLOOP_STACK_PROBES
    GTEST_SKIP() << "the compiler does not probe large frames on this processor";
#endif
    auto result = runInChild([] {
        defaultFaultActions();
        fiber::reportStackOverflows();
        auto* large = new FnFiber(largeFrame, 16 * kKiB);
        large->setName("large");
        auto* below = new FnFiber(
            [] {
                static Signal never;
                fiber::waitFor(&never);
            },
            16 * kKiB);
        below->start();
        std::printf("%p", static_cast<void*>(large));
        std::fflush(stdout);
        large->start();
        _exit(1);
    });
    EXPECT_EQ(result.signal, SIGABRT) << "exit " << result.exitCode;
    std::string line = "fiber stack overflow: fiber " + result.out + " \"large\" (16 KiB stack)\n";
    EXPECT_NE(result.err.find(line), std::string::npos) << result.err;
}

TEST_F(FiberTest, ReportedOverflowNamesTheFiberAndAborts) {
    auto result = runInChild([] {
        defaultFaultActions();
        fiber::reportStackOverflows();
        fiber::reportStackOverflows();  // a second call changes nothing
        auto* deep = new FnFiber([] { descend(64 * kKiB); }, 16 * kKiB);
        deep->setName("deep");
        std::printf("%p", static_cast<void*>(deep));
        std::fflush(stdout);
        deep->start();
        _exit(1);
    });
    EXPECT_EQ(result.signal, SIGABRT);
    std::string line = "fiber stack overflow: fiber " + result.out + " \"deep\" (16 KiB stack)\n";
    EXPECT_NE(result.err.find(line), std::string::npos) << result.err;
}

// Not null (the sanitizers would catch that first) and no guard page.
volatile int* inaccessible() {
    static void* page = mmap(nullptr, pageSize(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return static_cast<volatile int*>(page);
}

// Ends by a signal of its own, which tells that this handler ran; an exit
// status could be rewritten by tools that watch memory.
void dieBySigusr1(int) {
    signal(SIGUSR1, SIG_DFL);
    raise(SIGUSR1);
}

// Faults that are not overflows keep the fate they had without the report.
TEST_F(FiberTest, OtherFaultsAreNotReportedAsOverflows) {
    struct Case {
        const char* what;
        void (*fault)();
        int signal;
    };
    const Case cases[] = {
        {"write to an inaccessible page in a fiber", [] { *inaccessible() = 1; }, SIGSEGV},
        {"SIGSEGV sent to a fiber", [] { raise(SIGSEGV); }, SIGSEGV},
        {"SIGBUS sent to a fiber", [] { raise(SIGBUS); }, SIGBUS},
    };
    for (const Case& c : cases) {
        auto result = runInChild([&c] {
            defaultFaultActions();
            fiber::reportStackOverflows();
            startFiber(c.fault);
            _exit(1);
        });
        EXPECT_EQ(result.signal, c.signal) << c.what;
        EXPECT_EQ(result.err.find("overflow"), std::string::npos) << c.what << ": " << result.err;
    }
    auto chained = runInChild([] {
        defaultFaultActions();
        signal(SIGSEGV, dieBySigusr1);
        fiber::reportStackOverflows();
        startFiber([] { *inaccessible() = 1; });
        _exit(1);
    });
    EXPECT_EQ(chained.signal, SIGUSR1) << "the handler installed before gets the fault";
}

}  // namespace
