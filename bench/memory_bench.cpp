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

// fill() makes the burst, drain() ends it.
template <typename Fill, typename Drain>
void measureBurst(benchmark::State& state, const char* perItem, Fill fill, Drain drain) {
    malloc_trim(0);
    double before = benchsupport::residentBytes();
    fill();
    double peak = benchsupport::residentBytes();
    drain();
    malloc_trim(0);
    double after = benchsupport::residentBytes();
    state.counters["rss_before_MB"] = before / 1e6;
    state.counters["rss_peak_MB"] = peak / 1e6;
    state.counters["rss_after_MB"] = after / 1e6;
    state.counters["returned_share"] = (peak - after) / (peak - before);
    state.counters[perItem] = (peak - before) / burst;
}

void BM_TimerBurst(benchmark::State& state) {
    for (auto _ : state) {
        kel::ThinRunner runner;
        int fired = 0;
        measureBurst(
            state, "bytes_per_timer",
            [&] {
                for (int i = 0; i < burst; ++i)
                    runner.addTimer(
                        &fired, [](void* n) { ++*static_cast<int*>(n); }, 0);
            },
            [&] {
                while (fired < burst) runner.runOnce();
            });
    }
}
BENCHMARK(BM_TimerBurst)->Iterations(1)->Unit(benchmark::kMillisecond);

// Answers every request at once.
struct Echo : kel::Handler {
    void handle(const kel::message& m) override { reply(m, m); }
};

// A looper with the echo handler under id 2, and a request for it.
struct Bus {
    kel::Looper looper{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Echo echo;
    kel::message request;
    Bus() {
        looper.addHandler(2, &echo);
        request.setTo(2).setCommand(kel::CmdGet).setUnsigned(1, 7);
    }
};

void BM_PostBurst(benchmark::State& state) {
    for (auto _ : state) {
        Bus bus;
        int replies = 0;
        kel::message extra;
        measureBurst(
            state, "bytes_per_post",
            [&] {
                for (int i = 0; i < burst; ++i)
                    bus.echo.postMessage(
                        bus.request, &replies,
                        [](void* n, const kel::message&, const kel::message&) {
                            ++*static_cast<int*>(n);
                        },
                        extra, 0);
            },
            [&] {
                while (replies < burst) bus.looper.runOnce();
            });
    }
}
BENCHMARK(BM_PostBurst)->Iterations(1)->Unit(benchmark::kMillisecond);

// Messages without a reply: the queue alone.
void BM_SendBurst(benchmark::State& state) {
    for (auto _ : state) {
        Bus bus;
        measureBurst(
            state, "bytes_per_message",
            [&] {
                for (int i = 0; i < burst; ++i) bus.looper.sendMessage(bus.request);
            },
            [&] {
                while (bus.looper.queuedMessages() != 0) bus.looper.runOnce();
            });
    }
}
BENCHMARK(BM_SendBurst)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
