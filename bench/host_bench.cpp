// Costs of the host runner: an idle pass, timer add and remove against a
// full heap (the 1,000 / 100,000 ratio shows the growth), and a message
// posted and answered within one looper.
#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "host/kel.h"

namespace {

void noop(void*) {}

struct NoWait : kel::Looper {
    NoWait() : kel::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) {}
    unsigned int sleepTime(unsigned int) override { return 0; }
};

void BM_IdlePass(benchmark::State& state) {
    NoWait looper;
    for (auto _ : state) looper.runOnce();
}
BENCHMARK(BM_IdlePass);

// Peer: the one system call an idle pass cannot avoid.
void BM_PeerBareEpollWait(benchmark::State& state) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev[64];
    for (auto _ : state) benchmark::DoNotOptimize(epoll_wait(ep, ev, 64, 0));
    close(ep);
}
BENCHMARK(BM_PeerBareEpollWait);

void BM_TimerAddRemove(benchmark::State& state) {
    kel::ThinRunner runner;
    std::vector<kel::TimerPtr> pending;
    for (int64_t i = 0; i < state.range(0); ++i)
        pending.push_back(runner.addTimer(nullptr, noop, unsigned(1000 + i % 997)));
    unsigned int ticks = 0;
    for (auto _ : state) {
        kel::TimerPtr t = runner.addTimer(nullptr, noop, 1000 + (ticks++ % 997));
        benchmark::DoNotOptimize(t);
        runner.removeTimer(t);
    }
    for (kel::TimerPtr t : pending) runner.removeTimer(t);
}
BENCHMARK(BM_TimerAddRemove)->Arg(1000)->Arg(100000);

// Peer: an ordered multimap of due times, the usual alternative to a heap.
void BM_PeerMultimapAddRemove(benchmark::State& state) {
    std::multimap<unsigned long long, void*> timers;
    for (int64_t i = 0; i < state.range(0); ++i) timers.emplace(1000 + i % 997, nullptr);
    unsigned int ticks = 0;
    for (auto _ : state) {
        auto it = timers.emplace(1000 + (ticks++ % 997), nullptr);
        benchmark::DoNotOptimize(it);
        timers.erase(it);
    }
}
BENCHMARK(BM_PeerMultimapAddRemove)->Arg(1000)->Arg(100000);

struct Echo : kel::Handler {
    void cmdGet(const kel::message& m) override { reply(m, m); }
};

void BM_PostAndReply(benchmark::State& state) {
    NoWait looper;
    Echo echo;
    looper.addHandler(1, &echo);
    kel::message request = kel::message().setTo(1).setCommand(kel::CmdGet).setUnsigned(1, 42);
    kel::message extra;
    int replies = 0;
    auto cb = [](void* ctx, const kel::message&, const kel::message&) {
        ++*static_cast<int*>(ctx);
    };
    for (auto _ : state) {
        int before = replies;
        looper.postMessage(request, &replies, cb, extra, 1000);
        while (replies == before) looper.runOnce();
    }
}
BENCHMARK(BM_PostAndReply);

}  // namespace

BENCHMARK_MAIN();
