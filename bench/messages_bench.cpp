// Round trips of fiber::exchangeMessage between a fiber and a handler of
// the same looper, against the host's own post and reply driven by its
// callback with no fiber involved: the ratio is what the fiber costs.
#include <benchmark/benchmark.h>

#include "looper/looper.h"

namespace {

using fiber::Fiber;

constexpr unsigned int answererId = 5;
constexpr unsigned int fiberAnswererId = 6;

void ensureMainFiber() {
    if (!Fiber::current) static Fiber mainFiber;
}

struct Answerer : kel::Handler {
    void handle(const kel::message& m) override { reply(m, m); }
};

// Answers from a fiber of its own, as a handler with blocking work would.
struct FiberAnswerer : kel::Handler {
    void handle(const kel::message& m) override {
        fiber::replyFromFiber(*this, m, [](const kel::message& r) { return r; });
    }
};

struct Bus : fiber::MultifiberLooper {
    Answerer answerer;
    FiberAnswerer fiberAnswerer;
    Bus() : MultifiberLooper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) {
        addHandler(answererId, &answerer);
        addHandler(fiberAnswererId, &fiberAnswerer);
    }
};

// The benchmark's loop runs in a client fiber; the main fiber runs the host loop.
void exchangeRoundTrips(benchmark::State& state, unsigned int to, unsigned int ms) {
    ensureMainFiber();
    Bus bus;
    fiber::spawn([&] {
        kel::message m;
        m.setTo(to).setCommand(kel::CmdGet).setUnsigned(1, 42);
        for (auto _ : state) benchmark::DoNotOptimize(fiber::exchangeMessage(m, ms));
        bus.shutdown();
    });
    bus.run();
    state.SetItemsProcessed(state.iterations());
}

void BM_Exchange(benchmark::State& state) {
    exchangeRoundTrips(state, answererId, unsigned(state.range(0)));
}
// ms 0: the post's own limit of 6000 only; 1000: a wait timer as well.
BENCHMARK(BM_Exchange)->Name("exchange/round_trip")->ArgName("ms")->Arg(0)->Arg(1000);

// Requests served from a fiber: pool 0 gives each request a new fiber (a
// stack mapped and unmapped per request); with the default pool one idle
// fiber serves them all.
void BM_ExchangeWithFiberAnswerer(benchmark::State& state) {
    fiber::setReplyPoolLimit(unsigned(state.range(0)));
    exchangeRoundTrips(state, fiberAnswererId, 0);
    fiber::setReplyPoolLimit(fiber::defaultReplyPoolLimit);
}
BENCHMARK(BM_ExchangeWithFiberAnswerer)
    ->Name("exchange/answered_from_fiber")
    ->ArgName("pool")
    ->Arg(0)
    ->Arg(fiber::defaultReplyPoolLimit);

// Peer: the host alone. The main fiber posts with the same limit of 6000
// and runs passes until the callback has come.
void BM_HostPostReply(benchmark::State& state) {
    ensureMainFiber();
    Bus bus;
    kel::message m;
    m.setTo(answererId).setCommand(kel::CmdGet).setUnsigned(1, 42);
    kel::message extra;
    bool answered = false;
    auto callback = [](void* flag, const kel::message& reply, const kel::message&) {
        benchmark::DoNotOptimize(reply);
        *static_cast<bool*>(flag) = true;
    };
    for (auto _ : state) {
        answered = false;
        bus.postMessage(m, &answered, callback, extra, 6000);
        while (!answered) bus.runOnce();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostPostReply)->Name("exchange/peer_host_post_reply");

}  // namespace

BENCHMARK_MAIN();
