// Exchanges of fiber::exchangeMessage between fibers and handlers of the
// same looper, in three shapes: a fiber asking a handler that answers at
// once, one that answers from a serving fiber, and bursts of 16 exchanges
// from 16 fibers at once. The peer is the host's own post and reply driven
// by its callback, with no fiber involved. The request is shaped like a
// key-value store's: a number and two short strings.
//
// Counters per exchange: allocs (heap allocations inside the timed batches,
// after a batch of warm-up) and passes (runner passes). With
// FIBERLOOP_BENCH_TOTALS set, the exchanges of each benchmark are written
// to standard error at exit, and FIBERLOOP_BENCH_ITERATIONS fixes the number
// of batches, so that two runs under callgrind differ only in exchanges:
//   bench/instructions_per_round_trip.sh build-bench/bench/messages_bench exchange/answered_at_once
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "bench/counting_heap.h"
#include "bench/totals.h"
#include "looper/looper.h"

namespace {

using benchsupport::heapAllocations;
using fiber::Fiber;

constexpr unsigned int answererId = 5;
constexpr unsigned int fiberAnswererId = 6;
constexpr long batch = 1024;  // exchanges per benchmark iteration
constexpr unsigned int burstFibers = 16;

kel::message request(unsigned int to) {
    kel::message m;
    m.setTo(to).setCommand(kel::CmdGet).setUnsigned(1, 2).setString(2, "k4242.7.93");
    m.setString(3, "v1048576");
    return m;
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
    long long passes = 0;
    Bus() : MultifiberLooper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) {
        addHandler(answererId, &answerer);
        addHandler(fiberAnswererId, &fiberAnswerer);
    }
    // Asked once a pass.
    unsigned int sleepTime(unsigned int t) override {
        ++passes;
        return MultifiberLooper::sleepTime(t);
    }
};

// Counts what the timed batches cost; the first batch warms up.
class Meter {
public:
    // name: what the exchanges are written under with FIBERLOOP_BENCH_TOTALS.
    Meter(benchmark::State& state, std::string name) : state_(state), name_(std::move(name)) {}
    void startBatch(const Bus& bus) {
        if (batches_++ == 1) {
            allocsAtStart_ = heapAllocations();
            passesAtStart_ = bus.passes;
        }
    }
    void finish(const Bus& bus) {
        long long timed = (batches_ - 1) * batch;
        if (timed <= 0) return;
        state_.counters["allocs"] = double(heapAllocations() - allocsAtStart_) / double(timed);
        state_.counters["passes"] = double(bus.passes - passesAtStart_) / double(timed);
        state_.SetItemsProcessed(batches_ * batch);
        benchsupport::totals()[name_] += batches_ * batch;
    }

private:
    benchmark::State& state_;
    std::string name_;
    long long batches_ = 0;
    long long allocsAtStart_ = 0;
    long long passesAtStart_ = 0;
};

// One client fiber asks in turn; the main fiber runs the host loop.
void exchangeInTurn(benchmark::State& state, const char* name, unsigned int to, unsigned int ms) {
    Bus bus;
    Meter meter(state, name + std::to_string(state.range(0)));
    fiber::spawn([&] {
        kel::message m = request(to);
        for (auto _ : state) {
            meter.startBatch(bus);
            for (long i = 0; i < batch; ++i)
                benchmark::DoNotOptimize(fiber::exchangeMessage(m, ms));
        }
        bus.shutdown();
    });
    bus.run();
    meter.finish(bus);
}

void BM_AnsweredAtOnce(benchmark::State& state) {
    exchangeInTurn(state, "answered_at_once/ms:", answererId, unsigned(state.range(0)));
}

// Requests served from a fiber: pool 0 gives each request a new fiber (a
// stack mapped and unmapped per request); with the default pool one idle
// fiber serves them all.
void BM_AnsweredFromFiber(benchmark::State& state) {
    fiber::setReplyPoolLimit(unsigned(state.range(0)));
    exchangeInTurn(state, "answered_from_fiber/pool:", fiberAnswererId, 0);
    fiber::setReplyPoolLimit(fiber::defaultReplyPoolLimit);
}

// 16 fibers each make one exchange at once, then wait for the next burst.
void BM_Burst(benchmark::State& state) {
    Bus bus;
    Meter meter(state, "burst_of_16");
    fiber::Signal go, burstDone;
    unsigned int finished = 0;
    bool stopping = false;
    std::vector<fiber::Task> workers;
    for (unsigned int f = 0; f < burstFibers; ++f)
        workers.push_back(fiber::spawn([&] {
            kel::message m = request(answererId);
            while (fiber::waitFor(&go), !stopping) {
                benchmark::DoNotOptimize(fiber::exchangeMessage(m, 0));
                if (++finished == burstFibers) burstDone.wakeupAll();
            }
        }));
    fiber::spawn([&] {
        for (auto _ : state) {
            meter.startBatch(bus);
            for (long i = 0; i < batch / burstFibers; ++i) {
                finished = 0;
                go.wakeupAll();
                fiber::waitFor(&burstDone);
            }
        }
        stopping = true;
        go.wakeupAll();
        // They use this frame's locals.
        for (const fiber::Task& w : workers) w.join();
        bus.shutdown();
    });
    bus.run();
    meter.finish(bus);
}

// Peer: the host alone. The main fiber posts with the same limit of 6000
// and runs passes until the callback has come.
void BM_HostPostReply(benchmark::State& state) {
    Bus bus;
    Meter meter(state, "peer_host_post_reply");
    kel::message m = request(answererId);
    kel::message extra;
    bool answered = false;
    auto callback = [](void* flag, const kel::message& reply, const kel::message&) {
        benchmark::DoNotOptimize(reply);
        *static_cast<bool*>(flag) = true;
    };
    for (auto _ : state) {
        meter.startBatch(bus);
        for (long i = 0; i < batch; ++i) {
            answered = false;
            bus.postMessage(m, &answered, callback, extra, 6000);
            while (!answered) bus.runOnce();
        }
    }
    meter.finish(bus);
}

void registerAll() {
    using benchsupport::withFixedIterations;
    // ms 0: the post's own limit of 6000 only; 1000: a wait timer as well.
    withFixedIterations(benchmark::RegisterBenchmark("exchange/answered_at_once", BM_AnsweredAtOnce)
                            ->ArgName("ms")
                            ->Arg(0)
                            ->Arg(1000));
    withFixedIterations(
        benchmark::RegisterBenchmark("exchange/answered_from_fiber", BM_AnsweredFromFiber)
            ->ArgName("pool")
            ->Arg(0)
            ->Arg(fiber::defaultReplyPoolLimit));
    withFixedIterations(benchmark::RegisterBenchmark("exchange/burst_of_16", BM_Burst));
    withFixedIterations(
        benchmark::RegisterBenchmark("exchange/peer_host_post_reply", BM_HostPostReply));
}

}  // namespace

int main(int argc, char** argv) {
    Fiber mainFiber;
    registerAll();
    return benchsupport::runAndReportTotals(argc, argv);
}
