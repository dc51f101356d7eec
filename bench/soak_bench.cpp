// A bounded soak: for FIBERLOOP_SOAK_SECONDS (default 20) fibers open and
// close connections and echo checked messages of random sizes over them,
// sleep and wait with time limits, and exchange messages with handlers that
// answer at once, later from a fiber, or never (the limit answers). Reported:
// the work done, errors (any lost or corrupted byte, wrong reply or early
// time-out; must be 0), and resident memory and descriptors a quarter into
// the run against the end, which must not grow.
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "bench/process_usage.h"
#include "looper/looper.h"

namespace {

double nowSeconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

class Task : public fiber::Fiber {
public:
    explicit Task(std::function<void()> body) : Fiber(64 * 1024), body_(std::move(body)) {}
    void run() override { body_(); }

private:
    std::function<void()> body_;
};

void go(std::function<void()> body) {
    auto* t = new Task(std::move(body));
    if (!t->valid()) std::abort();
    t->start();
}

enum HandlerId : unsigned int { atOnce = 40, fromFiber = 41, never = 42 };
constexpr unsigned int keyValue = 1;

struct AtOnce : kel::Handler {
    void handle(const kel::message& m) override { reply(m, m); }
};
struct FromFiber : kel::Handler {
    void handle(const kel::message& m) override {
        fiber::replyFromFiber(*this, m, [](const kel::message& r) {
            fiber::msleep(r.getUnsigned(keyValue) % 20);
            return r;
        });
    }
};
struct Never : kel::Handler {
    void handle(const kel::message&) override {}
};

struct Totals {
    std::uint64_t connections = 0, bytes = 0, sleeps = 0, timedWaits = 0, messages = 0,
                  timeouts = 0;
    std::uint64_t errors = 0;
};

void echo(int fd) {
    std::vector<unsigned char> buf(8192);
    int n;
    while ((n = fiber::fbread(fd, buf.data(), unsigned(buf.size()))) > 0)
        if (fiber::fbwriteall(fd, buf.data(), unsigned(n)) != n) break;
    close(fd);
}

// Opens connections one after another, each with an echo fiber at its
// other end, started through spawn.
template <typename Spawn>
void connectionWorker(Spawn& spawn, unsigned seed, double until, Totals& t) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> out(8192), in(8192);
    while (nowSeconds() < until) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
            ++t.errors;
            return;
        }
        int peer = sv[1];
        spawn([peer] { echo(peer); });
        ++t.connections;
        for (unsigned exchanges = 1 + rng() % 50; exchanges--;) {
            unsigned len = 1 + rng() % unsigned(out.size());
            for (unsigned i = 0; i < len; ++i) out[i] = static_cast<unsigned char>(rng());
            if (fiber::fbwriteall(sv[0], out.data(), len) != int(len) ||
                fiber::fbreadall(sv[0], in.data(), len) != int(len) ||
                std::memcmp(in.data(), out.data(), len) != 0) {
                ++t.errors;
                break;
            }
            t.bytes += len;
        }
        close(sv[0]);
    }
}

void timerWorker(std::mt19937& rng, double until, Totals& t) {
    fiber::Signal never;
    while (nowSeconds() < until) {
        unsigned ms = rng() % 20;
        double start = nowSeconds();
        if (rng() % 2) {
            fiber::msleep(ms);
            ++t.sleeps;
        } else {
            if (fiber::waitFor(&never, ms + 1) != nullptr) ++t.errors;
            ++t.timedWaits;
        }
        // Limits count in whole ticks of 10 ms, truncated: never sooner than those.
        if (nowSeconds() - start < (ms / 10) * 0.010 - 0.0005) ++t.errors;
    }
}

void messageWorker(std::mt19937& rng, double until, Totals& t) {
    while (nowSeconds() < until) {
        unsigned to = atOnce + rng() % 3, value = rng() % 1000;
        kel::message m;
        m.setTo(to).setCommand(kel::CmdGet).setUnsigned(keyValue, value);
        kel::message reply = fiber::exchangeMessage(m, 50);
        ++t.messages;
        if (reply.isError()) {
            ++t.timeouts;
            if (to != never && to != fromFiber) ++t.errors;
        } else if (to == never || reply.getUnsigned(keyValue) != value) {
            ++t.errors;
        }
    }
}

void BM_Soak(benchmark::State& state) {
    const char* configured = std::getenv("FIBERLOOP_SOAK_SECONDS");
    const double seconds = configured ? std::atof(configured) : 20;
    for (auto _ : state) {
        fiber::Fiber mainFiber;
        fiber::MultifiberLooper looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        AtOnce a;
        FromFiber f;
        Never n;
        looper.addHandler(atOnce, &a);
        looper.addHandler(fromFiber, &f);
        looper.addHandler(never, &n);
        Totals t;
        const double start = nowSeconds(), until = start + seconds;
        const int fdsBefore = benchsupport::openDescriptors();
        int running = 0;  // the loop ends with the last of these
        auto spawn = [&](std::function<void()> body) {
            ++running;
            go([&, body] {
                body();
                if (--running == 0) looper.shutdown();
            });
        };
        for (unsigned i = 0; i < 50; ++i) spawn([&, i] { connectionWorker(spawn, i, until, t); });
        for (unsigned i = 0; i < 20; ++i)
            spawn([&, i] {
                std::mt19937 rng(100 + i);
                timerWorker(rng, until, t);
            });
        for (unsigned i = 0; i < 20; ++i)
            spawn([&, i] {
                std::mt19937 rng(200 + i);
                messageWorker(rng, until, t);
            });
        // Between a quarter and three quarters into the run the work is
        // steady: pools and tables have their size, nothing should grow.
        double rssQuarter = 0, rssThreeQuarters = 0, rssMax = 0;
        spawn([&] {
            fiber::msleep(unsigned(seconds * 250));
            rssQuarter = benchsupport::residentBytes();
            while (nowSeconds() < until) {
                double rss = benchsupport::residentBytes();
                rssMax = std::max(rssMax, rss);
                if (nowSeconds() < start + seconds * 0.75) rssThreeQuarters = rss;
                fiber::msleep(100);
            }
        });
        looper.run();
        state.counters["seconds"] = nowSeconds() - start;
        state.counters["connections"] = double(t.connections);
        state.counters["bytes_verified"] = double(t.bytes);
        state.counters["sleeps"] = double(t.sleeps);
        state.counters["timed_waits"] = double(t.timedWaits);
        state.counters["messages"] = double(t.messages);
        state.counters["message_timeouts"] = double(t.timeouts);
        state.counters["errors"] = double(t.errors);
        state.counters["rss_quarter_MB"] = rssQuarter / 1e6;
        state.counters["rss_growth_to_three_quarters_KB"] = (rssThreeQuarters - rssQuarter) / 1e3;
        state.counters["rss_max_MB"] = rssMax / 1e6;
        state.counters["descriptor_growth"] = benchsupport::openDescriptors() - fdsBefore;
        if (t.errors) state.SkipWithError("errors during the soak");
    }
}
BENCHMARK(BM_Soak)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
