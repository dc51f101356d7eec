// The life of a short connection: a socketpair, one 64-byte round trip
// through the fb functions, and its teardown, by plain close or by fbclose.
// accept hands a new connection the lowest free number, so each connection
// here reuses the numbers of the one before; a third peer parks the old
// descriptors until the batch ends, so its numbers are always fresh. The
// ratios show what fbclose and a reused number cost against a connection.
//
// With FIBERLOOP_BENCH_TOTALS set, the connections of each peer are written
// to standard error at exit, to turn a system-call count (strace -c -f) into
// calls per connection.
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "bench/totals.h"
#include "looper/looper.h"

namespace {

constexpr unsigned int messageSize = 64;
constexpr long batch = 200;  // connections per benchmark iteration

enum Teardown { PlainClose, FbClose, FreshNumbers };
const char* const names[] = {"close", "fbclose", "fresh"};

class Connections : public fiber::Fiber {
public:
    Connections(fiber::MultifiberLooper& looper, Teardown how)
        : Fiber(64 * 1024), looper_(looper), how_(how) {}
    long made = 0;

private:
    void run() override {
        char msg[messageSize] = {};
        std::vector<int> parked;
        for (long i = 0; i < batch; ++i) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
                std::abort();
            if (fiber::fbwrite(sv[0], msg, messageSize) != int(messageSize) ||
                fiber::fbreadall(sv[1], msg, messageSize) != int(messageSize) ||
                fiber::fbwrite(sv[1], msg, messageSize) != int(messageSize) ||
                fiber::fbreadall(sv[0], msg, messageSize) != int(messageSize))
                std::abort();
            for (int fd : sv) {
                if (how_ == FbClose)
                    fiber::fbclose(fd);
                else if (how_ == PlainClose)
                    close(fd);
                else
                    parked.push_back(fd);
            }
            ++made;
        }
        for (int fd : parked) close(fd);
        looper_.shutdown();
    }

    fiber::MultifiberLooper& looper_;
    Teardown how_;
};

void BM_Connection(benchmark::State& state) {
    Teardown how = Teardown(state.range(0));
    fiber::MultifiberLooper looper;
    long made = 0;
    auto runBatch = [&] {
        auto* connections = new Connections(looper, how);
        connections->start();
        looper.run();
        made += connections->made;
    };
    runBatch();  // warm-up
    for (auto _ : state) runBatch();
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetLabel(names[how]);
    benchsupport::totals()[names[how]] += made;
}

BENCHMARK(BM_Connection)->Arg(PlainClose)->Arg(FbClose)->Arg(FreshNumbers)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    fiber::Fiber mainFiber;  // the thread's own context, which runs the loop
    return benchsupport::runAndReportTotals(argc, argv);
}
