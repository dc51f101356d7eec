// Round trips of fiber::exchangeMessage between a fiber and a handler of
// the same looper, against the host's own post and reply driven by its
// callback with no fiber involved: the ratio is what the fiber costs.
#include <benchmark/benchmark.h>

#include <functional>
#include <utility>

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

class Task : public Fiber {
public:
    explicit Task(std::function<void()> body) : Fiber(64 * 1024), body_(std::move(body)) {}
    void run() override { body_(); }

private:
    std::function<void()> body_;
};

// The benchmark's loop runs in a client fiber; the main fiber runs the host loop.
void exchangeRoundTrips(benchmark::State& state, unsigned int to) {
    ensureMainFiber();
    Bus bus;
    const unsigned int ms = unsigned(state.range(0));
    (new Task([&] {
        kel::message m;
        m.setTo(to).setCommand(kel::CmdGet).setUnsigned(1, 42);
        for (auto _ : state) benchmark::DoNotOptimize(fiber::exchangeMessage(m, ms));
        bus.shutdown();
    }))->start();
    bus.run();
    state.SetItemsProcessed(state.iterations());
}

void BM_Exchange(benchmark::State& state) { exchangeRoundTrips(state, answererId); }
// ms 0: the post's own limit of 6000 only; 1000: a wait timer as well.
BENCHMARK(BM_Exchange)->Name("exchange/round_trip")->ArgName("ms")->Arg(0)->Arg(1000);

void BM_ExchangeWithFiberAnswerer(benchmark::State& state) { exchangeRoundTrips(state, fiberAnswererId); }
BENCHMARK(BM_ExchangeWithFiberAnswerer)->Name("exchange/answered_from_fiber")->ArgName("ms")->Arg(0);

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
