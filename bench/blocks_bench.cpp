// The building blocks against their peers in the same run: a mutex against
// std::mutex, a channel hand-off against the two yields it replaces, a
// notifier's wake-up from another thread against libuv's uv_async_send,
// and an offloaded call against uv_queue_work.
#include <benchmark/benchmark.h>
#include <uv.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "looper/looper.h"

namespace {

// The benchmark loop runs in a fiber with room for the benchmark's own frames.
constexpr unsigned kStackSize = 256 * 1024;

void becomeMainFiber() {
    if (!fiber::Fiber::current) static fiber::Fiber mainFiber;
}

// Runs body in a fiber while the main fiber runs a looper, until body returns.
void inLoopedFiber(std::function<void()> body) {
    becomeMainFiber();
    fiber::MultifiberLooper looper;
    fiber::spawn(
        [&] {
            body();
            looper.shutdown();
        },
        kStackSize);
    looper.run();
}

void BM_MutexLockUnlock(benchmark::State& state) {
    becomeMainFiber();
    fiber::Mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MutexLockUnlock)->Name("mutex/fiber_lock_unlock");

void BM_StdMutexLockUnlock(benchmark::State& state) {
    std::mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_StdMutexLockUnlock)->Name("mutex/std_lock_unlock");

// Two yields: there and back, the least a hand-off between two fibers costs.
void BM_TwoYields(benchmark::State& state) {
    becomeMainFiber();
    bool stop = false;
    fiber::Task peer = fiber::spawn([&] {
        while (!stop) fiber::Fiber::yield();
    });
    for (auto _ : state) fiber::Fiber::yield();
    stop = true;
    peer.join();
}
BENCHMARK(BM_TwoYields)->Name("handoff/two_yields");

// One value from a sending fiber to the receiving one per iteration.
void BM_ChannelHandOff(benchmark::State& state) {
    becomeMainFiber();
    fiber::Channel<int> channel(1);
    fiber::Task sender = fiber::spawn([&] {
        for (int i = 0; channel.send(i); ++i) {
        }
    });
    for (auto _ : state) benchmark::DoNotOptimize(channel.receive());
    channel.close();
    while (channel.tryReceive()) {
    }
    sender.join();
}
BENCHMARK(BM_ChannelHandOff)->Name("handoff/channel");

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A thread that answers each request of the loop's thread with a wake-up,
// the same way for both peers: it lets the loop go to sleep first (the
// case a wake-up is for), notes the time and wakes it. Each iteration's
// time is from that moment to the waiting code running again.
class Waker {
public:
    explicit Waker(std::function<void()> wake)
        : wake_(std::move(wake)), thread_([this] { run(); }) {}
    ~Waker() {
        stop_ = true;
        thread_.join();
    }
    void request() { requests_.fetch_add(1, std::memory_order_release); }
    // On the loop's thread, once woken.
    void record(benchmark::State& state) const {
        state.SetIterationTime(double(nowNs() - wokenAt_.load(std::memory_order_acquire)) * 1e-9);
    }

private:
    static constexpr std::int64_t kSleepFirstNs = 50 * 1000;

    void run() {
        unsigned long served = 0;
        while (!stop_) {
            if (requests_.load(std::memory_order_acquire) == served) continue;
            ++served;
            for (std::int64_t until = nowNs() + kSleepFirstNs; nowNs() < until;) {
            }
            wokenAt_.store(nowNs(), std::memory_order_release);
            wake_();
        }
    }
    std::function<void()> wake_;
    std::atomic<unsigned long> requests_{0};
    std::atomic<std::int64_t> wokenAt_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_NotifierWake(benchmark::State& state) {
    inLoopedFiber([&] {
        fiber::Notifier notifier;
        Waker waker([&] { notifier.notify(); });
        for (auto _ : state) {
            waker.request();
            fiber::waitFor(&notifier);
            waker.record(state);
        }
    });
}
BENCHMARK(BM_NotifierWake)->Name("wake/notifier")->UseManualTime();

void BM_UvAsyncSend(benchmark::State& state) {
    uv_loop_t loop;
    uv_loop_init(&loop);
    uv_async_t async;
    bool woken = false;
    async.data = &woken;
    uv_async_init(&loop, &async, [](uv_async_t* a) { *static_cast<bool*>(a->data) = true; });
    {
        Waker waker([&] { uv_async_send(&async); });
        for (auto _ : state) {
            waker.request();
            while (!woken) uv_run(&loop, UV_RUN_ONCE);
            woken = false;
            waker.record(state);
        }
    }
    uv_close(reinterpret_cast<uv_handle_t*>(&async), nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
}
BENCHMARK(BM_UvAsyncSend)->Name("wake/uv_async_send")->UseManualTime();

void BM_OffloadEmpty(benchmark::State& state) {
    inLoopedFiber([&] {
        for (auto _ : state) fiber::offload([] {});
    });
}
BENCHMARK(BM_OffloadEmpty)->Name("offload/fiber_offload")->UseRealTime();

void BM_UvQueueWork(benchmark::State& state) {
    uv_loop_t loop;
    uv_loop_init(&loop);
    uv_work_t work;
    bool done = false;
    work.data = &done;
    for (auto _ : state) {
        uv_queue_work(
            &loop, &work, [](uv_work_t*) {},
            [](uv_work_t* w, int) { *static_cast<bool*>(w->data) = true; });
        while (!done) uv_run(&loop, UV_RUN_ONCE);
        done = false;
    }
    uv_loop_close(&loop);
}
BENCHMARK(BM_UvQueueWork)->Name("offload/uv_queue_work")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
