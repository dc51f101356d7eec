// Many connections at once: a server of fibers, one echo fiber per
// connection, and its clients in a child process, over TCP on loopback.
// The server's figures: resident memory per idle connection (its echo
// buffer on the fiber's stack: 256 B or 16 KiB), resident memory under
// traffic, round trips per second (10,000 connections against 100 in the
// same run) with every byte of every echo checked by the clients, and
// rounds of connecting and closing them all, after which neither resident
// memory nor open descriptors may have grown. The program raises its own
// descriptor limit; it skips what the limit cannot hold.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/process_usage.h"
#include "looper/looper.h"

namespace {

constexpr unsigned int messageSize = 64;

double nowSeconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Room for n descriptors: the soft limit raised to the hard one, or beyond
// it where the process may (as root).
bool allowDescriptors(rlim_t n) {
    rlimit l;
    if (getrlimit(RLIMIT_NOFILE, &l) != 0) return false;
    if (l.rlim_cur >= n) return true;
    l.rlim_cur = n;
    if (l.rlim_max < n) l.rlim_max = n;
    if (setrlimit(RLIMIT_NOFILE, &l) == 0) return true;
    getrlimit(RLIMIT_NOFILE, &l);
    l.rlim_cur = l.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur >= n;
}

class Task : public fiber::Fiber {
public:
    Task(std::function<void()> body, unsigned int stack) : Fiber(stack), body_(std::move(body)) {}
    void run() override { body_(); }

private:
    std::function<void()> body_;
};

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void go(std::function<void()> body, unsigned int stack = 32 * 1024) {
    auto* t = new Task(std::move(body), stack);
    if (!t->valid()) std::abort();
    t->start();
}

// The bytes of round trip `round` on connection `c`.
void fillMessage(unsigned char* p, unsigned c, unsigned round) {
    std::uint32_t x = (c + 1) * 2654435761u ^ (round + 1) * 40503u;
    for (unsigned i = 0; i < messageSize; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        p[i] = static_cast<unsigned char>(x);
    }
}

// The control channel between the server and its clients: a command
// letter and a number each way.
struct Command {
    char what;  // 'C' connect n, 'T' n round trips on each, 'X' close all, 'Q' quit
    std::uint64_t n;
};

bool sendCommand(int fd, Command c) { return fiber::fbwriteall(fd, &c, sizeof c) == int(sizeof c); }
bool receiveCommand(int fd, Command& c) {
    return fiber::fbreadall(fd, &c, sizeof c) == int(sizeof c);
}

// The child: clients of the echo server, one fiber each, driven by the
// server's commands; each answer carries the bytes it checked.
[[noreturn]] void runClients(int control, unsigned short port) {
    setNonBlocking(control);
    fiber::Fiber mainFiber;
    fiber::MultifiberLooper looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    std::vector<int> sockets;
    go([&] {
        Command c;
        while (receiveCommand(control, c) && c.what != 'Q') {
            std::uint64_t verified = 0;
            if (c.what == 'C') {
                sockaddr_in addr{};
                addr.sin_family = AF_INET;
                addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                addr.sin_port = htons(port);
                for (std::uint64_t i = 0; i < c.n; ++i) {
                    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                    if (fd < 0) std::abort();
                    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                        if (errno != EINPROGRESS) std::abort();
                        fiber::SocketEvent connected(fd, 4);
                        fiber::waitFor(&connected);
                    }
                    sockets.push_back(fd);
                }
            } else if (c.what == 'T') {
                std::size_t running = sockets.size();
                fiber::Signal done;
                for (unsigned s = 0; s < sockets.size(); ++s)
                    go([&, s] {
                        unsigned char out[messageSize], in[messageSize];
                        for (unsigned r = 0; r < c.n; ++r) {
                            fillMessage(out, s, r);
                            if (fiber::fbwriteall(sockets[s], out, messageSize) !=
                                    int(messageSize) ||
                                fiber::fbreadall(sockets[s], in, messageSize) != int(messageSize) ||
                                std::memcmp(in, out, messageSize) != 0)
                                std::abort();  // a lost or corrupted byte ends the run
                            verified += messageSize;
                        }
                        if (--running == 0) done.wakeupAll();
                    });
                while (running) fiber::waitFor(&done);
            } else if (c.what == 'X') {
                for (int fd : sockets) close(fd);
                sockets.clear();
            }
            if (!sendCommand(control, {c.what, verified})) break;
        }
        looper.shutdown();
    });
    looper.run();
    _exit(0);
}

// The listener and the child process of clients, made before the server
// has fibers or a looper, so the child starts with neither.
struct ClientProcess {
    int listener = -1, control = -1;
    pid_t pid = -1;

    ClientProcess() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            listen(listener, SOMAXCONN) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            std::abort();
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
        pid = fork();
        if (pid == 0) {
            close(sv[0]);
            close(listener);
            runClients(sv[1], ntohs(addr.sin_port));
        }
        close(sv[1]);
        control = sv[0];
        setNonBlocking(control);
    }
    ~ClientProcess() {
        close(control);
        close(listener);
        waitpid(pid, nullptr, 0);
    }
};

// The server: an echo fiber per accepted connection, and the client
// process it commands.
template <unsigned int bufferSize>
class EchoServer {
public:
    // Runs body in a fiber, with the acceptor running beside it.
    void run(std::function<void(EchoServer&)> body) {
        bool stopping = false;
        go([&] { accept(stopping); });
        go([&] {
            body(*this);
            sendCommand(clients_.control, {'Q', 0});
            stopping = true;
            fiber::fbbreak(clients_.listener);
            looper_.shutdown();
        });
        looper_.run();
    }

    // Asks the clients for something and waits for their answer.
    std::uint64_t command(char what, std::uint64_t n) {
        Command answer{};
        if (!sendCommand(clients_.control, {what, n}) ||
            !receiveCommand(clients_.control, answer) || answer.what != what)
            std::abort();
        return answer.n;
    }

    // Waits until `n` echo fibers live, each parked in its read.
    void waitForConnections(std::size_t n) {
        while (live_ != n) fiber::msleep(5);
        for (int i = 0; i < 3; ++i) fiber::Fiber::yield();
    }

private:
    void accept(const bool& stopping) {
        while (!stopping) {
            fiber::SocketReadEvent ready(clients_.listener);
            fiber::waitFor(&ready);
            int fd;
            while ((fd = accept4(clients_.listener, nullptr, nullptr,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                ++live_;
                go([this, fd] { echo(fd); }, 64 * 1024);
            }
        }
    }

    void echo(int fd) {
        char buf[bufferSize];
        int n;
        while ((n = fiber::fbread(fd, buf, sizeof buf)) > 0)
            if (fiber::fbwriteall(fd, buf, unsigned(n)) != n) break;
        close(fd);
        --live_;
    }

    ClientProcess clients_;  // first: the fork comes before the fibers
    fiber::Fiber mainFiber_;
    fiber::MultifiberLooper looper_{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t live_ = 0;
};

constexpr int manyConnections = 10000;

bool roomFor(benchmark::State& state, int connections) {
    // The server holds one end of each connection, the child the other.
    if (allowDescriptors(rlim_t(connections) + 64)) return true;
    state.SkipWithError(
        ("the descriptor limit cannot hold " + std::to_string(connections) + " connections")
            .c_str());
    return false;
}

// Resident memory per idle connection, with the echo buffer on the stack.
template <unsigned int bufferSize>
void BM_IdleConnections(benchmark::State& state) {
    if (!roomFor(state, manyConnections)) return;
    for (auto _ : state) {
        EchoServer<bufferSize> server;
        server.run([&](EchoServer<bufferSize>& s) {
            s.command('T', 0);  // the clients are ready
            double before = benchsupport::residentBytes();
            s.command('C', manyConnections);
            s.waitForConnections(manyConnections);
            double idle = benchsupport::residentBytes();
            s.command('T', 1);  // every connection echoes once: its buffer is touched
            double used = benchsupport::residentBytes();
            state.counters["rss_per_idle_connection_B"] = (idle - before) / manyConnections;
            state.counters["rss_per_connection_after_one_echo_B"] =
                (used - before) / manyConnections;
            state.counters["descriptors"] = benchsupport::openDescriptors();
            s.command('X', 0);
            s.waitForConnections(0);
        });
    }
}
BENCHMARK_TEMPLATE(BM_IdleConnections, 256)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_IdleConnections, 16384)->Iterations(1)->Unit(benchmark::kMillisecond);

// Round trips of 64 bytes on every connection at once; each byte checked.
void BM_Traffic(benchmark::State& state) {
    const int connections = int(state.range(0));
    const unsigned roundTrips = unsigned(500000 / connections);
    if (!roomFor(state, connections)) return;
    for (auto _ : state) {
        EchoServer<256> server;
        server.run([&](EchoServer<256>& s) {
            s.command('C', std::uint64_t(connections));
            s.waitForConnections(std::size_t(connections));
            double start = nowSeconds();
            std::uint64_t verified = s.command('T', roundTrips);
            double elapsed = nowSeconds() - start;
            state.counters["round_trips_per_second"] = double(connections) * roundTrips / elapsed;
            state.counters["bytes_verified"] = double(verified);
            state.counters["rss_under_traffic_MB"] = benchsupport::residentBytes() / 1e6;
            s.command('X', 0);
            s.waitForConnections(0);
        });
    }
}
BENCHMARK(BM_Traffic)->Arg(100)->Arg(manyConnections)->Iterations(1)->Unit(benchmark::kMillisecond);

// Three rounds of connecting 10,000 clients, one echo each, and closing
// them all: what the first round left is the baseline of the others.
void BM_ConnectCloseRounds(benchmark::State& state) {
    if (!roomFor(state, manyConnections)) return;
    for (auto _ : state) {
        EchoServer<256> server;
        server.run([&](EchoServer<256>& s) {
            std::vector<double> rss;
            std::vector<int> fds;
            for (int round = 0; round < 3; ++round) {
                s.command('C', manyConnections);
                s.waitForConnections(manyConnections);
                s.command('T', 1);
                s.command('X', 0);
                s.waitForConnections(0);
                rss.push_back(benchsupport::residentBytes());
                fds.push_back(benchsupport::openDescriptors());
            }
            for (int round = 0; round < 3; ++round)
                state.counters["rss_after_round" + std::to_string(round + 1) + "_MB"] =
                    rss[round] / 1e6;
            state.counters["rss_growth_round1_to_3_KB"] = (rss[2] - rss[0]) / 1e3;
            state.counters["descriptor_growth"] = fds[2] - fds[0];
        });
    }
}
BENCHMARK(BM_ConnectCloseRounds)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
