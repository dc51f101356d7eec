#include <execinfo.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "arch/call_in.h"
#include "tests/support/fibers.h"

// Where the debugger script stops: a plain name, never inlined, and under
// link-time optimisation never replaced by a specialised copy.
#if defined(__clang__)
#define FIBERLOOP_DEBUGGER_STOP __attribute__((noinline))
#else
#define FIBERLOOP_DEBUGGER_STOP __attribute__((noipa))
#endif
extern "C" FIBERLOOP_DEBUGGER_STOP int fiberBacktrace(void** frames, int capacity) {
    return backtrace(frames, capacity);
}

namespace {

using testsupport::FiberTest;
using testsupport::startFiber;

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

#if defined(__arm__)
// ARM's exception tables mark call_in as not unwindable: the unwind ends
// at the frame that call_in entered, and call_in itself is not listed.
constexpr bool unwindListsCallIn = false;
#else
constexpr bool unwindListsCallIn = true;
#endif

// A fiber's stack has nothing above call_in: the unwinder stops there
// instead of running into whatever memory lies past the stack's top.
TEST_F(FiberTest, BacktraceInsideAFiberEndsInCallIn) {
    constexpr int capacity = 64;
    void* frames[capacity] = {};
    int depth = 0;
    startFiber([&] { depth = fiberBacktrace(frames, capacity); });
    ASSERT_GT(depth, 1);
    ASSERT_LT(depth, capacity) << "the unwind did not end";
    for (int i = 0; i < depth; ++i) EXPECT_NE(frames[i], nullptr) << "frame " << i;
    if (!unwindListsCallIn) return;
    std::uintptr_t last = address(frames[depth - 1]);
    std::uintptr_t start = address(reinterpret_cast<const void*>(call_in));
    EXPECT_TRUE(last > start && last - start < 64)
        << std::hex << "last frame 0x" << last << ", call_in at 0x" << start;
}

}  // namespace
