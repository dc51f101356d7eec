// kvload: load generator for kvd, written with the library as well: one
// fiber per connection sends batches of requests and checks every answer
// against what it stored itself (each connection owns its own keys, so the
// right answer is known). Prints progress while it runs and a table at the
// end; exits 1 if any answer was wrong or missing.
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "looper/looper.h"
#include "protocol.h"

namespace {

struct Options {
    std::string address = "127.0.0.1";
    unsigned short port = 7070;
    unsigned long connections = 100;
    double seconds = 5;
    unsigned long pipeline = 1;
    unsigned long keys = 100;
    double setRatio = 0.2;
    bool idle = false;
    unsigned long rounds = 1;
};

const char usage[] =
    "usage: kvload --connect ADDR:PORT [options]\n"
    "  --connections C   connections at once (default 100)\n"
    "  --seconds S       length of the run (default 5)\n"
    "  --pipeline P      requests sent before the answers are read (default 1)\n"
    "  --keys K          keys per connection (default 100)\n"
    "  --set-ratio R     share of SET among the requests, 0 to 1 (default 0.2)\n"
    "  --idle            connect and hold the connections without traffic (memory per connection)\n"
    "  --rounds N        repeat connect, run and close N times (default 1)\n";

[[noreturn]] void badUsage(const std::string& why) {
    std::fprintf(stderr, "kvload: %s\n%s", why.c_str(), usage);
    std::exit(2);
}

double number(const std::string& option, const char* text, double low, double high) {
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (!*text || *end || !(value >= low && value <= high))
        badUsage(option + " wants a number from " + std::to_string(low) + " to " +
                 std::to_string(high));
    return value;
}

Options parseOptions(int argc, char** argv) {
    Options o;
    bool haveAddress = false;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--help") {
            std::fputs(usage, stdout);
            std::exit(0);
        }
        if (option == "--idle") {
            o.idle = true;
            continue;
        }
        if (i + 1 == argc) badUsage("unknown option or missing value: " + option);
        const char* value = argv[++i];
        if (option == "--connect") {
            haveAddress = kvd::splitAddress(value, &o.address, &o.port);
            if (!haveAddress) badUsage(std::string("bad address: ") + value);
        } else if (option == "--connections") {
            o.connections = static_cast<unsigned long>(number(option, value, 1, 1000000));
        } else if (option == "--seconds") {
            o.seconds = number(option, value, 0.1, 86400);
        } else if (option == "--pipeline") {
            o.pipeline = static_cast<unsigned long>(number(option, value, 1, 10000));
        } else if (option == "--keys") {
            o.keys = static_cast<unsigned long>(number(option, value, 1, 1000000));
        } else if (option == "--set-ratio") {
            o.setRatio = number(option, value, 0, 1);
        } else if (option == "--rounds") {
            o.rounds = static_cast<unsigned long>(number(option, value, 1, 1000));
        } else {
            badUsage("unknown option: " + option);
        }
    }
    if (!haveAddress) badUsage("--connect ADDR:PORT is required");
    return o;
}

std::uint64_t nowUs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000ull + t.tv_nsec / 1000;
}

// Latencies in microseconds, in buckets about 3% wide: small enough to keep
// every request of a long run.
class Histogram {
public:
    void record(std::uint64_t us) {
        ++counts_[index(us)];
        ++total_;
        if (us > max_) max_ = us;
    }
    std::uint64_t total() const { return total_; }
    std::uint64_t max() const { return max_; }
    std::uint64_t percentile(double p) const {
        std::uint64_t rank = static_cast<std::uint64_t>(p / 100 * total_), seen = 0;
        for (int i = 0; i < buckets; ++i)
            if ((seen += counts_[i]) > rank) return lowest(i);
        return max_;
    }

private:
    static constexpr int sub = 32;  // buckets per power of two
    static constexpr int buckets = 64 * sub;
    static int index(std::uint64_t v) {
        if (v < sub) return static_cast<int>(v);
        int msb = 63 - __builtin_clzll(v);
        return (msb - 4) * sub + static_cast<int>((v >> (msb - 5)) & (sub - 1));
    }
    static std::uint64_t lowest(int i) {
        if (i < sub) return i;
        int msb = i / sub + 4;
        return static_cast<std::uint64_t>(sub + i % sub) << (msb - 5);
    }
    std::vector<std::uint64_t> counts_ = std::vector<std::uint64_t>(buckets);
    std::uint64_t total_ = 0, max_ = 0;
};

struct Run {
    Options options;
    bool stopping = false;
    unsigned long connected = 0;
    unsigned long connectFailures = 0;
    std::uint64_t requests = 0;
    std::uint64_t wrong = 0;    // answers that differ from the expected one
    std::uint64_t missing = 0;  // requests whose answer never came
    std::string firstWrong;
    Histogram latency;
    unsigned long round = 0;
    fiber::Signal changed;         // a connection was made or ended; only the round waits on it
    fiber::Signal stop;            // the round is over
    unsigned long connecting = 0;  // connections being opened
};

// Connections are opened a few hundred at a time, as a daemon's clients
// arrive: thousands at once would overflow the listen backlog and leave
// clients waiting for retransmitted handshakes.
constexpr unsigned long connectingAtOnce = 256;

Run run;

// A small fast generator per connection; quality hardly matters here.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

// An answer later than this counts as missing; generous, so that a loaded
// or emulated machine is not mistaken for a lost answer.
constexpr unsigned int answerBoundMs = 15000;

// Reads one answer line into `line`; false when the connection broke or
// the answer did not come within the bound.
bool readLine(int fd, std::string& pending, std::string& line) {
    char buf[4096];
    for (;;) {
        std::size_t end = pending.find('\n');
        if (end != std::string::npos) {
            line.assign(pending, 0, end);
            pending.erase(0, end + 1);
            return true;
        }
        int n = fiber::read(fd, buf, sizeof buf, answerBoundMs);
        if (n == -1 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        pending.append(buf, n);
    }
}

// One request and answer on a connection of its own: how STATS is read.
std::string ask(const std::string& request) {
    int fd = fiber::connectTcp(run.options.address.c_str(), run.options.port, answerBoundMs);
    if (fd < 0) return "";
    std::string line, pending;
    std::string text = request + "\n";
    if (fiber::fbwriteall(fd, text.data(), text.size()) < 0 || !readLine(fd, pending, line))
        line.clear();
    fiber::fbclose(fd);
    return line;
}

unsigned long rssKiB(const std::string& stats) {
    std::size_t at = stats.find("rss_kib=");
    return at == std::string::npos ? 0 : std::strtoul(stats.c_str() + at + 8, nullptr, 10);
}

void noteWrong(const std::string& expected, const std::string& got) {
    if (run.wrong++ == 0) run.firstWrong = "expected '" + expected + "', got '" + got + "'";
}

// One request shows the daemon took the connection (and did not answer ERR busy).
void probe(int fd, std::string& pending) {
    static const char request[] = "GET idle\n";
    std::string line;
    if (fiber::fbwriteall(fd, request, sizeof request - 1) < 0 || !readLine(fd, pending, line))
        ++run.missing;
    else if (line != "NOTFOUND")
        noteWrong("NOTFOUND", line);
}

// What one connection has stored: its own keys only, so that nobody else
// changes them and every answer is known in advance.
class Model {
public:
    explicit Model(unsigned long index)
        : prefix_("k" + std::to_string(getpid()) + "." + std::to_string(index) + "."),
          stored_(run.options.keys),
          present_(run.options.keys), random_{0x9E3779B97F4A7C15ull ^
                                              (index + 1) * 0x2545F4914F6CDD1Dull} {}

    // Appends a random request to batch and returns the answer it must get.
    std::string next(std::string& batch) {
        std::uint64_t key = random_.next() % stored_.size();
        if ((random_.next() >> 11) * 0x1.0p-53 < run.options.setRatio) {
            stored_[key] = "v" + std::to_string(++serial_);
            present_[key] = true;
            batch += "SET " + prefix_ + std::to_string(key) + " " + stored_[key] + "\n";
            return "OK";
        }
        batch += "GET " + prefix_ + std::to_string(key) + "\n";
        return present_[key] ? "VALUE " + stored_[key] : "NOTFOUND";
    }

private:
    std::string prefix_;
    std::vector<std::string> stored_;
    std::vector<bool> present_;
    Random random_;
    std::uint64_t serial_ = 0;
};

// Sends batches of requests until the round ends, checking each answer.
void sendBatches(int fd, unsigned long index, std::string& pending) {
    const unsigned long pipeline = run.options.pipeline;
    Model model(index);
    std::vector<std::string> expected(pipeline);
    std::string batch, line;
    while (!run.stopping) {
        batch.clear();
        for (auto& answer : expected) answer = model.next(batch);
        std::uint64_t sent = nowUs();
        unsigned long answered = 0;
        if (fiber::fbwriteall(fd, batch.data(), batch.size()) >= 0)
            for (; answered < pipeline && readLine(fd, pending, line); ++answered) {
                run.latency.record(nowUs() - sent);
                ++run.requests;
                if (line != expected[answered]) noteWrong(expected[answered], line);
            }
        if (answered < pipeline) {
            run.missing += pipeline - answered;
            return;
        }
    }
}

void loadConnection(unsigned long index) {
    int fd = fiber::connectTcp(run.options.address.c_str(), run.options.port, 10000);
    std::string pending;
    if (fd >= 0 && run.options.idle) probe(fd, pending);
    --run.connecting;
    ++(fd < 0 ? run.connectFailures : run.connected);
    run.changed.wakeupAll();
    if (fd < 0) return;
    if (run.options.idle)
        while (!run.stopping) fiber::waitFor(&run.stop);
    else
        sendBatches(fd, index, pending);
    // Reset rather than close: tens of thousands of closed connections would
    // otherwise hold as many local ports in TIME_WAIT, and later rounds could
    // not open theirs quickly.
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    fiber::fbclose(fd);
    --run.connected;
    run.changed.wakeupAll();
}

void progress(unsigned long round) {
    bool terminal = isatty(1);
    std::uint64_t started = nowUs(), last = run.requests;
    for (;;) {
        fiber::msleep(1000);
        if (run.stopping || run.round != round) break;
        double elapsed = (nowUs() - started) / 1e6;
        std::printf("%s  %4.0f s  %lu connected  %" PRIu64 " requests  %.0f/s  %" PRIu64
                    " errors%s",
                    terminal ? "\r" : "", elapsed, run.connected, run.requests,
                    (run.requests - last) / 1.0, run.wrong + run.missing, terminal ? "   " : "\n");
        std::fflush(stdout);
        last = run.requests;
    }
    if (terminal) std::printf("\r%70s\r", "");
}

void waitUntil(bool (*done)(), unsigned int ms) {
    fiber::TimerEvent bound;
    bound.resetTimer(ms);
    while (!done() && bound.timer) fiber::waitFor(&run.changed, &bound);
}

void printTable(std::uint64_t requests, double seconds, unsigned long rssBefore,
                unsigned long rssLoaded) {
    const Options& o = run.options;
    auto ms = [](std::uint64_t us) { return us / 1000.0; };
    std::printf("connections              %lu (%lu failed to connect)\n", o.connections,
                run.connectFailures);
    if (!o.idle) {
        std::printf("requests                 %" PRIu64
                    " in %.1f s, pipeline %lu, %lu keys each, %.0f%% SET\n",
                    requests, seconds, o.pipeline, o.keys, o.setRatio * 100);
        std::printf("requests per second      %.0f\n", requests / seconds);
        std::printf("latency p50 / p90 / p99  %.2f / %.2f / %.2f ms\n",
                    ms(run.latency.percentile(50)), ms(run.latency.percentile(90)),
                    ms(run.latency.percentile(99)));
        std::printf("latency max              %.2f ms\n", ms(run.latency.max()));
    }
    std::printf("errors                   %" PRIu64 " wrong, %" PRIu64 " missing%s%s\n", run.wrong,
                run.missing, run.firstWrong.empty() ? "" : "; first: ", run.firstWrong.c_str());
    if (rssBefore && rssLoaded)
        std::printf(
            "daemon RSS               %lu KiB before, %lu KiB with the connections: %.2f KiB per "
            "connection\n",
            rssBefore, rssLoaded, (static_cast<double>(rssLoaded) - rssBefore) / o.connections);
}

bool failed() {
    return run.wrong || run.missing || run.connectFailures || (!run.options.idle && !run.requests);
}

void oneRound(unsigned long round) {
    const Options& o = run.options;
    run.stopping = false;
    run.round = round;
    unsigned long rssBefore = rssKiB(ask("STATS"));
    for (unsigned long i = 0; i < o.connections; ++i) {
        waitUntil([] { return run.connecting < connectingAtOnce; }, 30000);
        ++run.connecting;
        if (!fiber::spawn([i] { loadConnection(i); }, 32 * 1024, "load").valid()) {
            --run.connecting;  // no stack for it: counted as a connection that failed
            ++run.connectFailures;
        }
    }
    fiber::Task ticker = fiber::spawn([round] { progress(round); }, 32 * 1024, "progress");
    waitUntil([] { return run.connected + run.connectFailures >= run.options.connections; }, 30000);
    // Measured once every connection is up, so connecting does not count.
    std::uint64_t started = nowUs(), before = run.requests;
    fiber::msleep(static_cast<unsigned int>(o.seconds * 1000));
    unsigned long rssLoaded = rssKiB(ask("STATS"));
    double seconds = (nowUs() - started) / 1e6;
    std::uint64_t measured = run.requests - before;
    run.stopping = true;
    run.stop.wakeupAll();
    waitUntil([] { return run.connected == 0; }, 30000);
    ticker.interrupt(1);  // ends its sleep: it sees the round is over
    ticker.join();
    if (o.rounds > 1) std::printf("round %lu of %lu\n", round + 1, o.rounds);
    printTable(measured, seconds, rssBefore, rssLoaded);
}

}  // namespace

int main(int argc, char** argv) {
    run.options = parseOptions(argc, argv);
    kvd::raiseDescriptorLimit();
    fiber::Fiber mainFiber;
    fiber::MultifiberLooper looper;
    fiber::spawn(
        [&] {
            for (unsigned long round = 0; round < run.options.rounds; ++round) oneRound(round);
            looper.shutdown();
        },
        64 * 1024, "rounds");
    looper.run();
    return failed() ? 1 : 0;
}
