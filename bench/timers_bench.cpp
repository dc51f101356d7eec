// Costs of timed waits and sleeping on the real host: a timed wait whose
// object fires first (one timer added and removed) against the same wait
// without a limit, and the CPU cost per wake-up of many fibers in msleep
// (the 10,000 / 100 ratio shows how it grows).
#include <benchmark/benchmark.h>

#include <functional>
#include <utility>

#include "looper/looper.h"

namespace {

using fiber::Fiber;

void ensureMainFiber() {
    if (!Fiber::current) static Fiber mainFiber;
}

// A heap fiber that runs a function; deleted by the library when it ends.
class Task : public Fiber {
public:
    Task(std::function<void()> body, unsigned int stack) : Fiber(stack), body_(std::move(body)) {}
    void run() override { body_(); }

private:
    std::function<void()> body_;
};

// One waiter fiber waits again and again; each iteration fires its object
// and lets it run once: two switches, plus whatever the wait itself costs.
template <typename Wait>
void waitWokenByItsObject(benchmark::State& state, Wait wait) {
    ensureMainFiber();
    kel::ThinRunner runner;
    fiber::Signal object, other;
    bool stop = false;
    (new Task(
         [&] {
             while (!stop) wait(&object, &other);
         },
         64 * 1024))
        ->start();
    for (auto _ : state) {
        object.wakeupAll();
        Fiber::yield();
    }
    stop = true;
    object.wakeupAll();
    Fiber::yield();
}

void BM_TimedWaitObjectFirst(benchmark::State& state) {
    waitWokenByItsObject(state, [](fiber::Sync* s, fiber::Sync*) { fiber::waitFor(s, 1000u); });
}
BENCHMARK(BM_TimedWaitObjectFirst)->Name("timed_wait/object_fires_first");

// Peers: the same wake-up without a limit, on the object alone and through
// a composite of two objects (what the timed wait adds to is the composite).
void BM_WaitWithoutLimit(benchmark::State& state) {
    waitWokenByItsObject(state, [](fiber::Sync* s, fiber::Sync*) { fiber::waitFor(s); });
}
BENCHMARK(BM_WaitWithoutLimit)->Name("timed_wait/peer_no_limit");

void BM_PairWithoutLimit(benchmark::State& state) {
    waitWokenByItsObject(state, [](fiber::Sync* s, fiber::Sync* t) { fiber::waitFor(s, t); });
}
BENCHMARK(BM_PairWithoutLimit)->Name("timed_wait/peer_pair_no_limit");

// N fibers sleep with limits spread over 10..59 ms; an iteration is one
// round of all of them, and the loop ends when the last has woken. The
// real time is the sleeps; the CPU time per wake-up is the cost.
void BM_MsleepWakeups(benchmark::State& state) {
    ensureMainFiber();
    const int fibers = int(state.range(0));
    fiber::MultifiberLooper looper;
    fiber::Signal go;
    bool stop = false;
    int woken = 0;
    for (int i = 0; i < fibers; ++i) {
        unsigned int limit = 10 + unsigned(i % 50);
        (new Task(
             [&, limit] {
                 for (;;) {
                     fiber::waitFor(&go);
                     if (stop) return;
                     fiber::msleep(limit);
                     if (++woken == fibers) looper.shutdown();
                 }
             },
             32 * 1024))
            ->start();
    }
    for (auto _ : state) {
        woken = 0;
        go.wakeupAll();
        looper.run();
    }
    state.counters["cpu_per_wakeup"] =
        benchmark::Counter(double(fibers), benchmark::Counter::kIsIterationInvariantRate |
                                               benchmark::Counter::kInvert);
    stop = true;
    go.wakeupAll();
    while (Fiber::current->next != Fiber::current) Fiber::yield();
}
BENCHMARK(BM_MsleepWakeups)
    ->Name("msleep/wakeups")
    ->Arg(100)
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MsleepWakeups)
    ->Name("msleep/wakeups")
    ->Arg(10000)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
