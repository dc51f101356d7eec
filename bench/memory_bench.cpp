// Memory that a burst takes and gives back: resident memory before, at the
// peak and after a burst of a million host timers, a million posts awaiting
// replies and a million messages sent without one, the allocator asked to
// trim (malloc_trim) before the last figure. The
// returned share is (peak - after) / (peak - before); bytes_per_* are the
// peak's growth divided by the burst.
#include <malloc.h>

#include <benchmark/benchmark.h>

#include "bench/process_usage.h"
#include "host/kel.h"

namespace {

constexpr int burst = 1000000;

void report(benchmark::State& state, double before, double peak, double after, const char* per) {
    state.counters["rss_before_MB"] = before / 1e6;
    state.counters["rss_peak_MB"] = peak / 1e6;
    state.counters["rss_after_MB"] = after / 1e6;
    state.counters["returned_share"] = (peak - after) / (peak - before);
    state.counters[per] = (peak - before) / burst;
}

void BM_TimerBurst(benchmark::State& state) {
    for (auto _ : state) {
        kel::ThinRunner runner;
        malloc_trim(0);
        double before = benchsupport::residentBytes();
        int fired = 0;
        for (int i = 0; i < burst; ++i)
            runner.addTimer(&fired, [](void* n) { ++*static_cast<int*>(n); }, 0);
        double peak = benchsupport::residentBytes();
        while (fired < burst) runner.runOnce();
        malloc_trim(0);
        report(state, before, peak, benchsupport::residentBytes(), "bytes_per_timer");
    }
}
BENCHMARK(BM_TimerBurst)->Iterations(1)->Unit(benchmark::kMillisecond);

// Answers every request at once.
struct Echo : kel::Handler {
    void handle(const kel::message& m) override { reply(m, m); }
};

void BM_PostBurst(benchmark::State& state) {
    for (auto _ : state) {
        kel::Looper looper(1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        Echo echo;
        looper.addHandler(2, &echo);
        malloc_trim(0);
        double before = benchsupport::residentBytes();
        int replies = 0;
        kel::message m, extra;
        m.setTo(2).setCommand(kel::CmdGet).setUnsigned(1, 7);
        for (int i = 0; i < burst; ++i)
            echo.postMessage(m, &replies, [](void* n, const kel::message&, const kel::message&) {
                ++*static_cast<int*>(n);
            }, extra, 0);
        double peak = benchsupport::residentBytes();
        while (replies < burst) looper.runOnce();
        malloc_trim(0);
        report(state, before, peak, benchsupport::residentBytes(), "bytes_per_post");
    }
}
BENCHMARK(BM_PostBurst)->Iterations(1)->Unit(benchmark::kMillisecond);

// Messages without a reply: the queue alone.
void BM_SendBurst(benchmark::State& state) {
    for (auto _ : state) {
        kel::Looper looper(1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        Echo echo;
        looper.addHandler(2, &echo);
        malloc_trim(0);
        double before = benchsupport::residentBytes();
        kel::message m;
        m.setTo(2).setCommand(kel::CmdGet).setUnsigned(1, 7);
        for (int i = 0; i < burst; ++i) looper.sendMessage(m);
        double peak = benchsupport::residentBytes();
        while (looper.queuedMessages() != 0) looper.runOnce();
        malloc_trim(0);
        report(state, before, peak, benchsupport::residentBytes(), "bytes_per_message");
    }
}
BENCHMARK(BM_SendBurst)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
