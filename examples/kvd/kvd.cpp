// kvd: a key-value daemon built the way a device daemon is built on fibers.
// One fiber per connection reads lines in straight-line code
// (connection.cpp); the store is owned by a handler on the in-process
// message bus, and connection fibers call it directly or, with --store bus,
// ask it with exchangeMessage, once for the store requests of each read;
// STATS is answered from a serving fiber. Signals reach a
// fiber of their own: SIGINT/SIGTERM drain and stop (serving.cpp, with the
// acceptor and the idle sweep), SIGUSR1 dumps the fibers to stderr.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "looper/looper.h"
#include "protocol.h"
#include "server.h"
#include "serving.h"
#include "store_access.h"
#include "supervisor.h"

namespace {

using kvd::Options;

const char usage[] =
    "usage: kvd [options]\n"
    "  --listen ADDR:PORT       numeric address and port (default 127.0.0.1:7070; port 0: any)\n"
    "  --workers N              N processes on one SO_REUSEPORT port, each replaced if it dies\n"
    "                           (default 1)\n"
    "  --max-line BYTES         longest request line (default 1024)\n"
    "  --idle-ms MS             close a connection silent this long, or whose answers make no\n"
    "                           progress this long (default 60000)\n"
    "  --max-connections N      refuse clients beyond N with ERR busy (default 10000)\n"
    "  --drain-ms MS            on SIGINT/SIGTERM, wait this long for requests in flight (default "
    "2000)\n"
    "  --line-ms MS             close a connection whose request line takes longer to arrive\n"
    "                           (default 5000)\n"
    "  --output-kib KIB         unsent answers a connection holds before it stops reading and\n"
    "                           writes them (default 64)\n"
    "  --stack-kib KIB          stack of each connection fiber (default 32)\n"
    "  --store direct|bus       connections call the store, or ask its handler over the message\n"
    "                           bus (default direct)\n"
    "  --help                   this text\n"
    "Protocol, one request per line: SET key value | GET key | DEL key | STATS | QUIT\n"
    "Signals: SIGINT/SIGTERM stop cleanly, SIGUSR1 writes the fiber dump to stderr.\n";

[[noreturn]] void badUsage(const std::string& why) {
    std::fprintf(stderr, "kvd: %s\n%s", why.c_str(), usage);
    std::exit(2);
}

unsigned long number(const std::string& option, const char* text, unsigned long low,
                     unsigned long high) {
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 10);
    if (!*text || *end || errno || *text == '-' || value < low || value > high)
        badUsage(option + " wants a number from " + std::to_string(low) + " to " +
                 std::to_string(high) + ", not '" + text + "'");
    return value;
}

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--help") {
            std::fputs(usage, stdout);
            std::exit(0);
        }
        if (i + 1 == argc) badUsage("unknown option or missing value: " + option);
        const char* value = argv[++i];
        if (option == "--listen") {
            if (!kvd::splitAddress(value, &o.address, &o.port))
                badUsage(std::string("bad address: ") + value);
        } else if (option == "--workers") {
            o.workers = number(option, value, 1, 256);
        } else if (option == "--max-line") {
            o.maxLine = number(option, value, 16, 1 << 20);
        } else if (option == "--idle-ms") {
            o.idleMs = number(option, value, 1, 86400000);
        } else if (option == "--max-connections") {
            o.maxConnections = number(option, value, 1, 1000000);
        } else if (option == "--drain-ms") {
            o.drainMs = number(option, value, 0, 600000);
        } else if (option == "--line-ms") {
            o.lineMs = number(option, value, 1, 86400000);
        } else if (option == "--output-kib") {
            o.outputKiB = number(option, value, 1, 1 << 20);
        } else if (option == "--stack-kib") {
            o.stackKiB = number(option, value, 8, 1024);
        } else if (option == "--store") {
            std::string access = value;
            if (access != "direct" && access != "bus") badUsage("--store wants direct or bus");
            o.store = access == "bus" ? kvd::StoreAccess::Bus : kvd::StoreAccess::Direct;
        } else {
            badUsage("unknown option: " + option);
        }
    }
    return o;
}

using kvd::server;

// Blocked in main, so that only the signal fiber's signalfd (or the
// supervisor's sigwait) takes them.
sigset_t handled;

int exitStatus = 0;

void signalLoop(kel::Looper& looper) {
    for (;;) {
        int signo = fiber::waitSignal(handled, 0);
        if (signo == SIGUSR1) {
            fiber::dumpFibers(2);
        } else if (signo == SIGINT || signo == SIGTERM) {
            kvd::drainAndStop(looper);
            return;
        } else if (signo == -1) {
            // waitSignal waits out a shortage; this is worse: no stop could reach kvd.
            std::perror("kvd: cannot wait for signals; stopping");
            exitStatus = 1;
            kvd::drainAndStop(looper);
            return;
        }
    }
}

// Serves on listener until SIGINT or SIGTERM; calls ready() once it can.
int runWorker(int listener, void (*ready)()) {
    server.listener = listener;
    fiber::Fiber mainFiber;
    fiber::MultifiberLooper looper;
    kvd::StoreHandler store;
    kvd::StatsHandler stats;
    kvd::addStoreHandlers(looper, store, stats);
    server.store = &store.store();
    bool serving = kvd::startServing();
    if (!serving || !fiber::spawn([&] { signalLoop(looper); }, 64 * 1024, "signals").valid()) {
        std::fprintf(stderr, "kvd: cannot start: no memory for a fiber's stack: %s\n",
                     std::strerror(errno));
        std::_Exit(1);  // the fibers that did start must not run, nor be torn down half-way
    }
    ready();
    looper.run();
    return exitStatus;
}

void announce(int port) {
    std::printf("kvd listening on %s:%d (%lu worker%s, pid %d)\n", server.options.address.c_str(),
                port, server.options.workers, server.options.workers == 1 ? "" : "s",
                static_cast<int>(getpid()));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    server.options = parseOptions(argc, argv);
    signal(SIGPIPE, SIG_IGN);  // a write to a peer that has gone fails with EPIPE instead
    fiber::reportCrashes();    // a crash writes the fiber table to stderr and leaves a core
    kvd::raiseDescriptorLimit();
    sigemptyset(&handled);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGUSR1);
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    const Options& o = server.options;
    if (o.workers > 1)
        return kvd::superviseWorkers(o.address, o.port, o.workers, handled, runWorker, announce);
    int listener = fiber::listenTcp(o.address.c_str(), o.port, fiber::PortSharing::shared);
    if (listener < 0) {
        std::fprintf(stderr, "kvd: cannot listen on %s:%u: %s\n", o.address.c_str(), o.port,
                     std::strerror(errno));
        return 1;
    }
    return runWorker(listener, [] { announce(fiber::localPort(server.listener)); });
}
