// Ping-pong of 64-byte messages over socketpairs, on 1 and on 100
// connections at once: fibers with fbwrite/fbreadall beside the same
// exchange on bare epoll with callbacks, on libuv, and as blocking code with
// one thread per side. Everything runs pinned to one processor, as on a
// single-core device; items_per_second is round trips per second.
//
// With FIBERLOOP_BENCH_TOTALS set, the round trips of each peer are written
// to standard error at exit, to turn a system-call count (strace -c -f) into
// calls per round trip.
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
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "looper/looper.h"

namespace {

constexpr unsigned int messageSize = 64;
constexpr long batch = 1000;  // round trips per benchmark iteration

std::map<std::string, long long>& totals() {
    static std::map<std::string, long long> t;
    return t;
}

// A socketpair per connection: the ping end sends first, the pong end echoes.
struct Pairs {
    std::vector<int> ping, pong;
    explicit Pairs(int n) {
        for (int i = 0; i < n; ++i) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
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

// roundTrips: every round trip made, also those outside the timed batches.
void finish(benchmark::State& state, const char* peer, long long roundTrips) {
    state.SetItemsProcessed(state.iterations() * batch);
    totals()[std::string(peer) + "/" + std::to_string(state.range(0))] += roundTrips;
}

// ---- fibers ---------------------------------------------------------------

struct FiberLooper : fiber::MultifiberLooper {
    FiberLooper() : MultifiberLooper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) {}
};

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
    FiberLooper looper;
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
    for (auto _ : state) {
        target = done + batch;
        looper.run();
    }
    stopping = true;
    looper.run();  // until every fiber has ended
    finish(state, "fibers", done);
}

// ---- bare epoll with callbacks ----------------------------------------------

struct EpollEnd {
    int fd;
    unsigned int got;
    void (*onReadable)(EpollEnd*);
};

struct EpollBench {
    long done = 0;
    char msg[messageSize] = {};
};
EpollBench* epollBench;

void epollReceive(EpollEnd* e, bool ping) {
    ssize_t n = read(e->fd, epollBench->msg, messageSize - e->got);
    if (n <= 0) return;
    e->got += unsigned(n);
    if (e->got < messageSize) return;
    e->got = 0;
    if (ping) ++epollBench->done;
    if (write(e->fd, epollBench->msg, messageSize) != ssize_t(messageSize)) std::abort();
}

void BM_Epoll(benchmark::State& state) {
    const int connections = int(state.range(0));
    Pairs pairs(connections);
    EpollBench bench;
    epollBench = &bench;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<EpollEnd> ends(2 * connections);
    for (int i = 0; i < connections; ++i) {
        ends[2 * i] = {pairs.ping[i], 0, [](EpollEnd* e) { epollReceive(e, true); }};
        ends[2 * i + 1] = {pairs.pong[i], 0, [](EpollEnd* e) { epollReceive(e, false); }};
    }
    for (EpollEnd& e : ends) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &e;
        epoll_ctl(ep, EPOLL_CTL_ADD, e.fd, &ev);
    }
    for (int fd : pairs.ping)
        if (write(fd, bench.msg, messageSize) != ssize_t(messageSize)) std::abort();
    std::vector<epoll_event> events(256);
    for (auto _ : state) {
        long target = bench.done + batch;
        while (bench.done < target) {
            int n = epoll_wait(ep, events.data(), int(events.size()), -1);
            for (int i = 0; i < n; ++i) {
                auto* e = static_cast<EpollEnd*>(events[i].data.ptr);
                e->onReadable(e);
            }
        }
    }
    close(ep);
    finish(state, "epoll", bench.done);
}

// ---- libuv ----------------------------------------------------------------

struct UvEnd {
    uv_pipe_t pipe;
    unsigned int got = 0;
    bool ping = false;
    char in[messageSize];
};

struct UvBench {
    long done = 0, target = 0;
    char msg[messageSize] = {};
};
UvBench* uvBench;

void uvSend(UvEnd* e) {
    auto* req = new uv_write_t;
    uv_buf_t buf = uv_buf_init(uvBench->msg, messageSize);
    uv_write(req, reinterpret_cast<uv_stream_t*>(&e->pipe), &buf, 1,
             [](uv_write_t* r, int) { delete r; });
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
            [](uv_handle_t* h, size_t, uv_buf_t* buf) {
                auto* end = static_cast<UvEnd*>(h->data);
                *buf = uv_buf_init(end->in, messageSize - end->got);
            },
            uvReceived);
    }
    for (int i = 0; i < connections; ++i) uvSend(&ends[2 * i]);
    for (auto _ : state) {
        bench.target = bench.done + batch;
        uv_run(&loop, UV_RUN_DEFAULT);
    }
    for (UvEnd& e : ends) {
        uv_read_stop(reinterpret_cast<uv_stream_t*>(&e.pipe));
        uv_close(reinterpret_cast<uv_handle_t*>(&e.pipe), nullptr);
    }
    pairs.ping.clear();  // closed with their handles
    pairs.pong.clear();
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
    finish(state, "libuv", bench.done);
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
                if (write(a, msg, messageSize) != ssize_t(messageSize) || !readFully(a, msg, messageSize))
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
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(m);
        target = done + batch;
        reached.wait(lock, [&] { return done >= target; });
    }
    stopping = true;
    for (auto& t : threads) t.join();
    finish(state, "threads", done);
}

}  // namespace

BENCHMARK(BM_Fibers)->Arg(1)->Arg(100)->UseRealTime();
BENCHMARK(BM_Epoll)->Arg(1)->Arg(100)->UseRealTime();
BENCHMARK(BM_Libuv)->Arg(1)->Arg(100)->UseRealTime();
BENCHMARK(BM_Threads)->Arg(1)->Arg(100)->UseRealTime();

// Pins the process (and so every thread it makes) to one processor:
// FIBERLOOP_BENCH_CPU, else the one it starts on.
int main(int argc, char** argv) {
    const char* chosen = std::getenv("FIBERLOOP_BENCH_CPU");
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(chosen ? std::atoi(chosen) : sched_getcpu(), &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) std::perror("sched_setaffinity");
    fiber::Fiber mainFiber;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (std::getenv("FIBERLOOP_BENCH_TOTALS"))
        for (auto& [peer, roundTrips] : totals()) std::fprintf(stderr, "%s %lld\n", peer.c_str(), roundTrips);
    return 0;
}
