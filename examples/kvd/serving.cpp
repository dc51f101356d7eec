#include "serving.h"

#include <algorithm>
#include <cstdint>

#include "connection.h"
#include "server.h"

namespace kvd {

namespace {

void acceptLoop() {
    for (;;) {
        int fd = fiber::accept(server.listener, 0);
        if (fd < 0) {
            if (server.stopping) return;
            continue;  // the helper already backs off on EMFILE
        }
        if (server.open.size() >= server.options.maxConnections) {
            static const char busy[] = "ERR busy\n";
            fiber::fbwriteall(fd, busy, sizeof busy - 1);
            fiber::fbclose(fd);
            continue;
        }
        fiber::Task t =
            fiber::spawn([fd] { serveConnection(fd); },
                         static_cast<unsigned int>(server.options.stackKiB * 1024), "connection");
        if (!t.valid()) fiber::fbclose(fd);  // no stack: refuse rather than crash
    }
}

// Closes connections silent for longer than the idle limit. One sweep for
// all of them costs less than a timer per read on every connection.
void idleSweep() {
    const std::uint64_t limit = server.options.idleMs;
    while (!server.stopping) {
        fiber::msleep(static_cast<unsigned int>(std::max<std::uint64_t>(limit / 10, 20)));
        std::uint64_t now = fiber::nowMs();
        for (Connection* c : server.open)
            if (!c->busy && now - c->lastHeard >= limit) closeFor(*c);
    }
}

}  // namespace

void startServing() {
    server.stopping = false;
    server.acceptor = fiber::spawn([] { acceptLoop(); }, 64 * 1024, "accept");
    server.sweeper = fiber::spawn([] { idleSweep(); }, 64 * 1024, "idle sweep");
}

void drainAndStop(kel::Looper& looper) {
    server.stopping = true;
    fiber::fbclose(server.listener);
    server.acceptor.join();
    server.sweeper.interrupt(1);  // cuts its sleep short; it sees the stop
    server.sweeper.join();
    for (Connection* c : server.open)
        if (!c->busy) closeFor(*c);
    fiber::TimerEvent bound;
    bound.resetTimer(static_cast<unsigned int>(server.options.drainMs));
    while (!server.open.empty() && bound.timer) fiber::waitFor(&server.connectionEnded, &bound);
    for (Connection* c : server.open) closeFor(*c);
    while (!server.open.empty()) fiber::waitFor(&server.connectionEnded);
    fiber::setReplyPoolLimit(0);  // the idle serving fibers end at the next yield
    fiber::Fiber::yield();
    looper.shutdown();
}

}  // namespace kvd
