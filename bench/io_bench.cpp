// Ping-pong of 64-byte messages over socketpairs, on 1 and on 100
// connections at once: fibers with fbwrite/fbreadall beside the same
// exchange on bare epoll with callbacks, on libuv, as blocking code with
// one thread per side, and the floor: a loop that makes exactly the system
// calls the fibers' path makes and nothing else. Everything runs pinned to
// one processor, as on a single-core device; items_per_second is round
// trips per second, allocs_per_round_trip the heap allocations made inside
// the timed batches, after one batch of warm-up.
//
// With FIBERLOOP_BENCH_TOTALS set, the round trips of each peer are written
// to standard error at exit, to turn a system-call count (strace -c -f) into
// calls per round trip. FIBERLOOP_BENCH_ITERATIONS fixes the number of
// batches, so that two runs under callgrind differ only in round trips
// (bench/instructions_per_round_trip.sh).
#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/counting_heap.h"
#include "bench/totals.h"
#include "looper/looper.h"

namespace {

constexpr unsigned int messageSize = 64;
constexpr long batch = 1000;  // round trips per benchmark iteration

// A socketpair per connection: the ping end sends first, the pong end echoes.
struct Pairs {
    std::vector<int> ping, pong;
    explicit Pairs(int n) {
        for (int i = 0; i < n; ++i) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
                std::abort();
            ping.push_back(sv[0]);
            pong.push_back(sv[1]);
        }
    }
    ~Pairs() {
        for (int fd : ping) close(fd);
        for (int fd : pong) close(fd);
    }
};

void setBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

// Counts the allocations of the timed batches only: set-up and warm-up
// fill pools and tables once.
class AllocationsInBatches {
public:
    void begin() { start_ = benchsupport::heapAllocations(); }
    void end() { counted_ += benchsupport::heapAllocations() - start_; }
    long long counted() const { return counted_; }

private:
    long long start_ = 0, counted_ = 0;
};

// One warm-up batch, then one batch per benchmark iteration, counting the
// allocations of the timed batches only.
template <typename RunBatch>
AllocationsInBatches timeBatches(benchmark::State& state, RunBatch runBatch) {
    runBatch();
    AllocationsInBatches allocs;
    for (auto _ : state) {
        allocs.begin();
        runBatch();
        allocs.end();
    }
    return allocs;
}

// roundTrips: every round trip made, also those outside the timed batches.
void finish(benchmark::State& state, const char* peer, long long roundTrips,
            const AllocationsInBatches& allocs) {
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["allocs_per_round_trip"] =
        double(allocs.counted()) / double(state.iterations() * batch);
    benchsupport::totals()[std::string(peer) + "/" + std::to_string(state.range(0))] += roundTrips;
}

// ---- fibers ---------------------------------------------------------------

class FnFiber : public fiber::Fiber {
public:
    template <typename F>
    explicit FnFiber(F body) : Fiber(64 * 1024), body_(body) {}
    void run() override { body_(); }

private:
    std::function<void()> body_;
};

void BM_Fibers(benchmark::State& state) {
    const int connections = int(state.range(0));
    Pairs pairs(connections);
    fiber::MultifiberLooper looper;
    long done = 0, target = 0;
    bool stopping = false;
    int alive = 0;
    for (int i = 0; i < connections; ++i) {
        int a = pairs.ping[i], b = pairs.pong[i];
        auto* ping = new FnFiber([&, a] {
            char msg[messageSize] = {};
            while (!stopping) {
                if (fiber::fbwrite(a, msg, messageSize) != int(messageSize)) std::abort();
                if (fiber::fbreadall(a, msg, messageSize) != int(messageSize)) std::abort();
                if (++done == target) looper.shutdown();
            }
            shutdown(a, SHUT_WR);
            if (--alive == 0) looper.shutdown();
        });
        auto* pong = new FnFiber([&, b] {
            char msg[messageSize];
            while (fiber::fbreadall(b, msg, messageSize) == int(messageSize))
                if (fiber::fbwrite(b, msg, messageSize) != int(messageSize)) std::abort();
            if (--alive == 0) looper.shutdown();
        });
        alive += 2;
        pong->start();
        ping->start();
    }
    auto runBatch = [&] {
        target = done + batch;
        looper.run();
    };
    AllocationsInBatches allocs = timeBatches(state, runBatch);
    stopping = true;
    looper.run();  // until every fiber has ended
    finish(state, "fibers", done, allocs);
}

// ---- bare epoll with callbacks ----------------------------------------------

// Level-triggered, read interest only, one wait per pass: each end reads
// what has come and answers a whole message at once.
struct EpollEnd {
    int fd;
    unsigned int got;
    bool ping;
};

struct EpollBench {
    long done = 0;
    char msg[messageSize] = {};
};

void epollReceive(EpollBench& bench, EpollEnd& e) {
    ssize_t n = read(e.fd, bench.msg, messageSize - e.got);
    if (n <= 0) return;
    e.got += unsigned(n);
    if (e.got < messageSize) return;
    e.got = 0;
    if (e.ping) ++bench.done;
    if (write(e.fd, bench.msg, messageSize) != ssize_t(messageSize)) std::abort();
}

void BM_Epoll(benchmark::State& state) {
    const int connections = int(state.range(0));
    Pairs pairs(connections);
    EpollBench bench;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<EpollEnd> ends;
    for (int i = 0; i < connections; ++i) {
        ends.push_back({pairs.ping[i], 0, true});
        ends.push_back({pairs.pong[i], 0, false});
    }
    for (EpollEnd& e : ends) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &e;
        epoll_ctl(ep, EPOLL_CTL_ADD, e.fd, &ev);
    }
    for (int fd : pairs.ping)
        if (write(fd, bench.msg, messageSize) != ssize_t(messageSize)) std::abort();
    std::vector<epoll_event> events(ends.size());
    auto runBatch = [&] {
        long target = bench.done + batch;
        while (bench.done < target) {
            int n = epoll_wait(ep, events.data(), int(events.size()), -1);
            for (int i = 0; i < n; ++i)
                epollReceive(bench, *static_cast<EpollEnd*>(events[i].data.ptr));
        }
    };
    AllocationsInBatches allocs = timeBatches(state, runBatch);
    close(ep);
    finish(state, "epoll", bench.done, allocs);
}

// ---- the floor --------------------------------------------------------------

// The fibers' system calls and nothing else. Each end walks the steps of
// fbwrite and fbreadall: a registry wait, then a transfer wait, then the
// system call. A wait step ends at the first epoll_wait after it began that
// reports its direction, as a registration made in a pass sees only later
// waits. BM_Floor keeps both directions watched, as the runner leaves them
// between transfers, so every wait reports what the fibers' waits report.
// BM_FloorExact watches only the direction an end waits for, at the price
// of an epoll_ctl whenever that changes: the other way to end the reports
// that nobody waits for.
enum FloorStep { RegistryWait, TransferWait };

struct FloorEnd {
    int fd;
    bool ping;
    bool writing;  // in fbwrite, else in fbreadall
    FloorStep step;
    unsigned int got;
};

struct FloorBench {
    int ep;
    bool exact;
    long done = 0;
    char msg[messageSize] = {};
};

void floorWatch(const FloorBench& bench, FloorEnd& e, int op) {
    epoll_event ev{};
    ev.events = !bench.exact ? EPOLLIN | EPOLLOUT : e.writing ? EPOLLOUT : EPOLLIN;
    ev.data.ptr = &e;
    epoll_ctl(bench.ep, op, e.fd, &ev);
}

void floorReady(FloorBench& bench, FloorEnd& e, unsigned int events) {
    if (events & (EPOLLERR | EPOLLHUP)) events |= EPOLLIN | EPOLLOUT;
    if (!(events & (e.writing ? EPOLLOUT : EPOLLIN))) return;
    if (e.step == RegistryWait) {
        e.step = TransferWait;
        return;
    }
    e.step = RegistryWait;
    if (e.writing) {
        if (write(e.fd, bench.msg, messageSize) != ssize_t(messageSize)) std::abort();
    } else {
        ssize_t n = read(e.fd, bench.msg, messageSize - e.got);
        if (n <= 0) std::abort();
        e.got += unsigned(n);
        if (e.got < messageSize) return;
        e.got = 0;
        if (e.ping) ++bench.done;
    }
    e.writing = !e.writing;
    if (bench.exact) floorWatch(bench, e, EPOLL_CTL_MOD);
}

void runFloor(benchmark::State& state, bool exact) {
    const int connections = int(state.range(0));
    Pairs pairs(connections);
    FloorBench bench;
    bench.ep = epoll_create1(EPOLL_CLOEXEC);
    bench.exact = exact;
    std::vector<FloorEnd> ends;
    for (int i = 0; i < connections; ++i) {
        ends.push_back({pairs.ping[i], true, true, RegistryWait, 0});
        ends.push_back({pairs.pong[i], false, false, RegistryWait, 0});
    }
    for (FloorEnd& e : ends) floorWatch(bench, e, EPOLL_CTL_ADD);
    std::vector<epoll_event> events(ends.size());
    auto runBatch = [&] {
        long target = bench.done + batch;
        while (bench.done < target) {
            int n = epoll_wait(bench.ep, events.data(), int(events.size()), -1);
            for (int i = 0; i < n; ++i)
                floorReady(bench, *static_cast<FloorEnd*>(events[i].data.ptr), events[i].events);
        }
    };
    AllocationsInBatches allocs = timeBatches(state, runBatch);
    close(bench.ep);
    finish(state, exact ? "floor-exact" : "floor", bench.done, allocs);
}

void BM_Floor(benchmark::State& state) { runFloor(state, false); }
void BM_FloorExact(benchmark::State& state) { runFloor(state, true); }

// ---- libuv ----------------------------------------------------------------

// As fast as libuv goes: uv_try_write answers from the read callback (a
// queued uv_write only for what the socket does not take at once), and every
// end reads into one reused buffer larger than a message, so that a short
// read tells libuv the socket is empty without a second read.
struct UvEnd {
    uv_pipe_t pipe;
    uv_write_t rest;  // the queued remainder of a short write, if any
    unsigned int got = 0;
    bool ping = false;
};

struct UvBench {
    long done = 0, target = 0;
    char msg[messageSize] = {};
    char in[64 * 1024];
};
UvBench* uvBench;

void uvSend(UvEnd* e) {
    auto* stream = reinterpret_cast<uv_stream_t*>(&e->pipe);
    uv_buf_t buf = uv_buf_init(uvBench->msg, messageSize);
    int n = uv_try_write(stream, &buf, 1);
    if (n == int(messageSize)) return;
    if (n > 0)
        buf = uv_buf_init(uvBench->msg + n, messageSize - unsigned(n));
    else if (n != UV_EAGAIN)
        std::abort();
    if (uv_write(&e->rest, stream, &buf, 1, nullptr) != 0) std::abort();
}

void uvReceived(uv_stream_t* stream, ssize_t n, const uv_buf_t*) {
    auto* e = static_cast<UvEnd*>(stream->data);
    if (n <= 0) return;
    e->got += unsigned(n);
    if (e->got < messageSize) return;
    e->got = 0;
    if (e->ping && ++uvBench->done == uvBench->target) uv_stop(stream->loop);
    uvSend(e);
}

void BM_Libuv(benchmark::State& state) {
    const int connections = int(state.range(0));
    Pairs pairs(connections);
    UvBench bench;
    uvBench = &bench;
    uv_loop_t loop;
    uv_loop_init(&loop);
    std::vector<UvEnd> ends(2 * connections);
    for (int i = 0; i < 2 * connections; ++i) {
        UvEnd& e = ends[i];
        e.ping = i % 2 == 0;
        uv_pipe_init(&loop, &e.pipe, 0);
        uv_pipe_open(&e.pipe, e.ping ? pairs.ping[i / 2] : pairs.pong[i / 2]);
        e.pipe.data = &e;
        uv_read_start(
            reinterpret_cast<uv_stream_t*>(&e.pipe),
            [](uv_handle_t*, size_t, uv_buf_t* buf) {
                *buf = uv_buf_init(uvBench->in, sizeof uvBench->in);
            },
            uvReceived);
    }
    for (int i = 0; i < connections; ++i) uvSend(&ends[2 * i]);
    auto runBatch = [&] {
        bench.target = bench.done + batch;
        uv_run(&loop, UV_RUN_DEFAULT);
    };
    AllocationsInBatches allocs = timeBatches(state, runBatch);
    for (UvEnd& e : ends) {
        uv_read_stop(reinterpret_cast<uv_stream_t*>(&e.pipe));
        uv_close(reinterpret_cast<uv_handle_t*>(&e.pipe), nullptr);
    }
    pairs.ping.clear();  // closed with their handles
    pairs.pong.clear();
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
    finish(state, "libuv", bench.done, allocs);
}

// ---- one blocking thread per side ---------------------------------------------

bool readFully(int fd, char* buf, unsigned int len) {
    for (unsigned int got = 0; got < len;) {
        ssize_t n = read(fd, buf + got, len - got);
        if (n <= 0) return false;
        got += unsigned(n);
    }
    return true;
}

void BM_Threads(benchmark::State& state) {
    const int connections = int(state.range(0));
    Pairs pairs(connections);
    for (int fd : pairs.ping) setBlocking(fd);
    for (int fd : pairs.pong) setBlocking(fd);
    std::atomic<long> done{0}, target{0};
    std::atomic<bool> stopping{false};
    std::mutex m;
    std::condition_variable reached;
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
        int a = pairs.ping[i], b = pairs.pong[i];
        threads.emplace_back([&, a] {
            char msg[messageSize] = {};
            while (!stopping) {
                if (write(a, msg, messageSize) != ssize_t(messageSize) ||
                    !readFully(a, msg, messageSize))
                    std::abort();
                if (++done == target) {
                    std::lock_guard<std::mutex> lock(m);
                    reached.notify_one();
                }
            }
            shutdown(a, SHUT_WR);
        });
        threads.emplace_back([b] {
            char msg[messageSize];
            while (readFully(b, msg, messageSize))
                if (write(b, msg, messageSize) != ssize_t(messageSize)) std::abort();
        });
    }
    AllocationsInBatches allocs;
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(m);
        allocs.begin();
        target = done + batch;
        reached.wait(lock, [&] { return done >= target; });
        allocs.end();
    }
    stopping = true;
    for (auto& t : threads) t.join();
    finish(state, "threads", done, allocs);
}

void registerAll() {
    using Peer = void (*)(benchmark::State&);
    for (auto [name, fn] : {std::pair<const char*, Peer>{"BM_Fibers", BM_Fibers},
                            {"BM_Floor", BM_Floor},
                            {"BM_FloorExact", BM_FloorExact},
                            {"BM_Epoll", BM_Epoll},
                            {"BM_Libuv", BM_Libuv},
                            {"BM_Threads", BM_Threads}})
        benchsupport::withFixedIterations(
            benchmark::RegisterBenchmark(name, fn)->Arg(1)->Arg(100)->UseRealTime());
}

}  // namespace

// Pins the process (and so every thread it makes) to one processor:
// FIBERLOOP_BENCH_CPU, else the one it starts on.
int main(int argc, char** argv) {
    const char* chosen = std::getenv("FIBERLOOP_BENCH_CPU");
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(chosen ? std::atoi(chosen) : sched_getcpu(), &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) std::perror("sched_setaffinity");
    fiber::Fiber mainFiber;
    registerAll();
    return benchsupport::runAndReportTotals(argc, argv);
}
