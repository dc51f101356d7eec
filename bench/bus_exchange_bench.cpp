// The main job's shape on the library's own descriptor path: a fiber per
// connection reads a request, asks a store handler for the answer over the
// message bus, and writes it; beside the same server on libuv, which calls
// the store directly from its read callback. Clients on another thread and
// processor keep one request in flight per connection over socketpairs.
// The server runs pinned to one processor; items_per_second is requests per
// second, and the counters are the server thread's epoll_ctl and epoll_wait
// calls per request, counted by wrapping both (the runner and libuv call
// them through the C library alike).
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <uv.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "looper/looper.h"

namespace {

constexpr unsigned int requestSize = 16;
constexpr long batch = 2000;  // requests answered per benchmark iteration
constexpr unsigned int storeId = 40;
constexpr unsigned int fieldValue = 1;

thread_local long long ctlCalls = 0;
thread_local long long waitCalls = 0;

}  // namespace

// Every epoll_ctl and epoll_wait of this program comes here first.
extern "C" int epoll_ctl(int epfd, int op, int fd, epoll_event* event) noexcept {
    ++ctlCalls;
    return int(syscall(SYS_epoll_ctl, epfd, op, fd, event));
}

extern "C" int epoll_wait(int epfd, epoll_event* events, int maxEvents, int timeout) noexcept {
    ++waitCalls;
    return int(syscall(SYS_epoll_pwait, epfd, events, maxEvents, timeout, nullptr, 8));
}

extern "C" int epoll_pwait(int epfd, epoll_event* events, int maxEvents, int timeout,
                           const sigset_t* mask) noexcept {
    ++waitCalls;
    return int(syscall(SYS_epoll_pwait, epfd, events, maxEvents, timeout, mask, 8));
}

namespace {

// The processors this program may run on, as it started.
const std::vector<int>& allowedCpus() {
    static const std::vector<int> cpus = [] {
        cpu_set_t set;
        std::vector<int> found;
        if (sched_getaffinity(0, sizeof set, &set) == 0)
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &set)) found.push_back(c);
        if (found.empty()) found.push_back(0);
        return found;
    }();
    return cpus;
}

void pinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// The client ends of n socketpairs, served by a thread of their own on
// bare epoll and another processor when there is one: each end sends a
// request as soon as the answer to its last one came. The server under
// test runs on the first processor.
class Clients {
public:
    explicit Clients(int n) {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        for (int i = 0; i < n; ++i) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
                std::abort();
            client_.push_back(sv[0]);
            server.push_back(sv[1]);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u32 = unsigned(i);
            if (epoll_ctl(ep_, EPOLL_CTL_ADD, sv[0], &ev) != 0) std::abort();
        }
        const std::vector<int>& cpus = allowedCpus();
        pinTo(cpus[0]);
        int clientCpu = cpus[cpus.size() > 1 ? 1 : 0];
        thread_ = std::thread([this, clientCpu] {
            pinTo(clientCpu);
            run();
        });
    }
    Clients(const Clients&) = delete;
    Clients& operator=(const Clients&) = delete;
    ~Clients() {
        stop();
        for (int fd : client_) close(fd);
        for (int fd : server) close(fd);
        close(ep_);
    }
    // No more requests: the server reads the end of every connection.
    void stop() {
        if (!thread_.joinable()) return;
        stop_ = true;
        thread_.join();
        for (int fd : client_) shutdown(fd, SHUT_WR);
    }

    std::vector<int> server;  // the ends the server under test reads and answers

private:
    void run() {
        char request[requestSize] = "GET key\n";
        for (int fd : client_) send(fd, request);
        std::vector<epoll_event> events(client_.size());
        char answer[64];
        while (!stop_) {
            int n = epoll_wait(ep_, events.data(), int(events.size()), 100);
            for (int i = 0; i < n; ++i) {
                int fd = client_[events[i].data.u32];
                if (read(fd, answer, sizeof answer) > 0) send(fd, request);
            }
        }
    }
    static void send(int fd, const char* request) {
        if (write(fd, request, requestSize) != ssize_t(requestSize)) std::abort();
    }

    int ep_;
    std::vector<int> client_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What the store answers: the same for every request, so that the peers
// differ only in how the answer travels.
unsigned int storeAnswer(const char*) { return 42; }

void finish(benchmark::State& state, long long requests, long long ctl, long long waits) {
    state.SetItemsProcessed(requests);
    state.counters["epoll_ctl_per_request"] = double(ctl) / double(requests);
    state.counters["epoll_wait_per_request"] = double(waits) / double(requests);
}

// One batch per iteration after one of warm-up; the counters cover the timed
// batches only.
template <typename RunBatch>
void timeBatches(benchmark::State& state, RunBatch runBatch) {
    runBatch();
    long long ctl = ctlCalls, waits = waitCalls;
    for (auto _ : state) runBatch();
    finish(state, state.iterations() * batch, ctlCalls - ctl, waitCalls - waits);
}

// ---- fibers over the bus ----------------------------------------------------

class Store : public kel::Handler {
public:
    void handle(const kel::message& m) override {
        kel::message answer;
        answer.setUnsigned(fieldValue, storeAnswer(""));
        reply(m, answer);
    }
};

// How a connection's fiber moves bytes: the blocking fb functions, or the
// timed single transfers they are built on.
struct Transfers {
    int (*read)(int, void*, unsigned int);
    int (*write)(int, void*, unsigned int);
};
int fbRead(int fd, void* buf, unsigned int len) { return fiber::fbread(fd, buf, len); }
int fbWrite(int fd, void* buf, unsigned int len) { return fiber::fbwrite(fd, buf, len); }
int timedRead(int fd, void* buf, unsigned int len) { return fiber::read(fd, buf, len, 0); }
int timedWrite(int fd, void* buf, unsigned int len) { return fiber::write(fd, buf, len, 0); }

void runFibers(benchmark::State& state, Transfers io) {
    Clients clients(int(state.range(0)));
    fiber::MultifiberLooper looper;
    Store store;
    looper.addHandler(storeId, &store);
    long done = 0, target = 0;
    int alive = 0;
    for (int fd : clients.server) {
        ++alive;
        fiber::Task served = fiber::spawn([&, fd] {
            char request[64], answer[requestSize] = "VALUE 42\n";
            while (io.read(fd, request, sizeof request) > 0) {
                kel::message question;
                question.setTo(storeId).setCommand(kel::CmdGet);
                if (fiber::exchangeMessage(question, 0).getUnsigned(fieldValue) != 42) std::abort();
                if (io.write(fd, answer, requestSize) != int(requestSize)) std::abort();
                if (++done == target) looper.shutdown();
            }
            if (--alive == 0) looper.shutdown();
        });
        if (!served.valid()) std::abort();
    }
    timeBatches(state, [&] {
        target = done + batch;
        looper.run();
    });
    clients.stop();
    looper.run();  // until every fiber has read the end of its connection
}

void BM_FbReadBusFbWrite(benchmark::State& state) { runFibers(state, {fbRead, fbWrite}); }
void BM_ReadBusWrite(benchmark::State& state) { runFibers(state, {timedRead, timedWrite}); }

// ---- libuv, the store called from the read callback --------------------------

struct UvConnection {
    uv_pipe_t pipe;
    uv_write_t rest;
};
struct UvServer {
    long done = 0, target = 0;
    char in[64 * 1024];
    char answer[requestSize] = "VALUE 42\n";
};
UvServer* uvServer;

void uvReceived(uv_stream_t* stream, ssize_t n, const uv_buf_t* buf) {
    if (n <= 0) return;
    if (storeAnswer(buf->base) != 42) std::abort();
    auto* c = static_cast<UvConnection*>(stream->data);
    uv_buf_t out = uv_buf_init(uvServer->answer, requestSize);
    int sent = uv_try_write(stream, &out, 1);
    if (sent != int(requestSize)) {
        if (sent > 0) out = uv_buf_init(uvServer->answer + sent, requestSize - unsigned(sent));
        if (uv_write(&c->rest, stream, &out, 1, nullptr) != 0) std::abort();
    }
    if (++uvServer->done == uvServer->target) uv_stop(stream->loop);
}

void BM_Libuv(benchmark::State& state) {
    Clients clients(int(state.range(0)));
    UvServer server;
    uvServer = &server;
    uv_loop_t loop;
    uv_loop_init(&loop);
    std::vector<UvConnection> connections(clients.server.size());
    for (std::size_t i = 0; i < connections.size(); ++i) {
        UvConnection& c = connections[i];
        uv_pipe_init(&loop, &c.pipe, 0);
        uv_pipe_open(&c.pipe, dup(clients.server[i]));  // a copy of its own to close
        c.pipe.data = &c;
        uv_read_start(
            reinterpret_cast<uv_stream_t*>(&c.pipe),
            [](uv_handle_t*, size_t, uv_buf_t* buf) {
                *buf = uv_buf_init(uvServer->in, sizeof uvServer->in);
            },
            uvReceived);
    }
    timeBatches(state, [&] {
        server.target = server.done + batch;
        uv_run(&loop, UV_RUN_DEFAULT);
    });
    clients.stop();
    for (UvConnection& c : connections) uv_close(reinterpret_cast<uv_handle_t*>(&c.pipe), nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
}

}  // namespace

BENCHMARK(BM_Libuv)->Arg(1)->Arg(100)->UseRealTime();
BENCHMARK(BM_FbReadBusFbWrite)->Arg(1)->Arg(100)->UseRealTime();
BENCHMARK(BM_ReadBusWrite)->Arg(1)->Arg(100)->UseRealTime();

int main(int argc, char** argv) {
    fiber::Fiber mainFiber;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
