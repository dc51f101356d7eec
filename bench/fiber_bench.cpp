// Fortified builds turn longjmp into a checked variant that aborts when it
// jumps to another stack, which the bare ping-pong below does on every switch.
#undef _FORTIFY_SOURCE

#include <benchmark/benchmark.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>

#include "arch/call_in.h"
#include "fiber/fiber.h"

#ifdef FIBERLOOP_BENCH_BOOST_CONTEXT
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#endif

namespace {

constexpr unsigned kStackSize = 64 * 1024;

// A ping-pong iteration is two switches: there and back.
void countSwitches(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * 2);
    state.counters["per_switch"] = benchmark::Counter(
        2, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Stack fibers save their creator's context into the running fiber, so
// the benchmark thread must be a fiber first.
void becomeMainFiber() {
    if (!fiber::Fiber::current) static fiber::Fiber mainFiber;
}

// A stack for the peers that are not fibers, mapped as a fiber maps its own.
class PeerStack {
public:
    PeerStack()
        : base(mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {
        if (base == MAP_FAILED) std::abort();
    }
    ~PeerStack() { munmap(base, kStackSize); }
    PeerStack(const PeerStack&) = delete;
    PeerStack& operator=(const PeerStack&) = delete;

    void* bottom() const { return base; }
    void* top() const {
        return reinterpret_cast<void*>((reinterpret_cast<std::uintptr_t>(base) + kStackSize) &
                                       ~std::uintptr_t(15));
    }

private:
    void* base;
};

// Yields back as long as the benchmark keeps yielding to it.
class YieldPeer : public fiber::Fiber {
public:
    YieldPeer() : Fiber(kStackSize) {}
    bool stop = false;
    void run() override {
        while (!stop) yield();
    }
};

void BM_SwitchFiberYield(benchmark::State& state) {
    becomeMainFiber();
    auto* peer = new YieldPeer;
    peer->start();
    for (auto _ : state) fiber::Fiber::yield();
    peer->stop = true;
    fiber::Fiber::yield();  // its run returns and the library destroys it
    countSwitches(state);
}
BENCHMARK(BM_SwitchFiberYield)->Name("switch/fiber_yield");

// The mechanism a yield is built on, with nothing around it.
jmp_buf bareMain;
jmp_buf barePeer;

void barePeerLoop(void*) {
    for (;;)
        if (_setjmp(barePeer) == 0) longjmp(bareMain, 1);
}

void BM_SwitchBareSetjmpLongjmp(benchmark::State& state) {
    PeerStack stack;
    if (_setjmp(bareMain) == 0) call_in(nullptr, barePeerLoop, stack.top());
    for (auto _ : state)
        if (_setjmp(bareMain) == 0) longjmp(barePeer, 1);
    countSwitches(state);
}
BENCHMARK(BM_SwitchBareSetjmpLongjmp)->Name("switch/bare_setjmp_longjmp");

// The same pair behind a call and a return, as any switch function has it:
// what a yield costs beyond this is fiber.cpp's own work.
__attribute__((noinline)) void calledSwitch(jmp_buf from, jmp_buf to) {
    if (_setjmp(from) == 0) longjmp(to, 1);
}

void calledPeerLoop(void*) {
    for (;;) calledSwitch(barePeer, bareMain);
}

void BM_SwitchCalledSetjmpLongjmp(benchmark::State& state) {
    PeerStack stack;
    if (_setjmp(bareMain) == 0) call_in(nullptr, calledPeerLoop, stack.top());
    for (auto _ : state) calledSwitch(bareMain, barePeer);
    countSwitches(state);
}
BENCHMARK(BM_SwitchCalledSetjmpLongjmp)->Name("switch/called_setjmp_longjmp");

// The same, also keeping the runtime's exception state per side as a fiber
// switch does: the difference to the pair above is what that costs.
fiber::ExceptionState* threadExceptions;
fiber::ExceptionState mainExceptions;
fiber::ExceptionState peerExceptions;

__attribute__((noinline)) void switchKeepingExceptions(jmp_buf from, jmp_buf to,
                                                       fiber::ExceptionState& mine) {
    mine = *threadExceptions;
    if (_setjmp(from) == 0) longjmp(to, 1);
    *threadExceptions = mine;
}

void exceptionsPeerLoop(void*) {
    for (;;) switchKeepingExceptions(barePeer, bareMain, peerExceptions);
}

void BM_SwitchCalledSetjmpLongjmpKeepingExceptions(benchmark::State& state) {
    threadExceptions = reinterpret_cast<fiber::ExceptionState*>(abi::__cxa_get_globals());
    PeerStack stack;
    if (_setjmp(bareMain) == 0) call_in(nullptr, exceptionsPeerLoop, stack.top());
    for (auto _ : state) switchKeepingExceptions(bareMain, barePeer, mainExceptions);
    countSwitches(state);
}
BENCHMARK(BM_SwitchCalledSetjmpLongjmpKeepingExceptions)
    ->Name("switch/called_setjmp_longjmp_keeping_exceptions");

// swapcontext also saves and restores the signal mask: a system call per switch.
ucontext_t swapMain;
ucontext_t swapPeer;

void swapPeerLoop() {
    for (;;) swapcontext(&swapPeer, &swapMain);
}

void BM_SwitchSwapcontext(benchmark::State& state) {
    PeerStack stack;
    getcontext(&swapPeer);
    swapPeer.uc_stack.ss_sp = stack.bottom();
    swapPeer.uc_stack.ss_size = kStackSize;
    swapPeer.uc_link = nullptr;
    makecontext(&swapPeer, swapPeerLoop, 0);
    for (auto _ : state) swapcontext(&swapMain, &swapPeer);
    countSwitches(state);
}
BENCHMARK(BM_SwitchSwapcontext)->Name("switch/swapcontext");

// Maps a stack, primes it, runs a run that returns at once, and unmaps it.
void BM_CreateFiber64KiB(benchmark::State& state) {
    becomeMainFiber();
    for (auto _ : state) (new fiber::Fiber(kStackSize))->start();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateFiber64KiB)->Name("create/fiber_64KiB");

#ifdef FIBERLOOP_BENCH_BOOST_CONTEXT
namespace context = boost::context;

void BM_SwitchBoostContextFiber(benchmark::State& state) {
    bool stop = false;
    context::fiber peer{[&stop](context::fiber&& back) {
        while (!stop) back = std::move(back).resume();
        return std::move(back);
    }};
    for (auto _ : state) peer = std::move(peer).resume();
    stop = true;
    peer = std::move(peer).resume();
    countSwitches(state);
}
BENCHMARK(BM_SwitchBoostContextFiber)->Name("switch/boost_context_fiber");

// The same work as create/fiber_64KiB; this stack also gets a guard page.
void BM_CreateBoostContextProtected64KiB(benchmark::State& state) {
    for (auto _ : state) {
        context::fiber peer{std::allocator_arg, context::protected_fixedsize_stack(kStackSize),
                            [](context::fiber&& back) { return std::move(back); }};
        peer = std::move(peer).resume();
        benchmark::DoNotOptimize(peer);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateBoostContextProtected64KiB)
    ->Name("create/boost_context_protected_fixedsize_64KiB");
#endif

}  // namespace

BENCHMARK_MAIN();
