#include "serving.h"

#include <algorithm>
#include <cstdint>

#include "closing.h"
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
        // Counted here: a burst of clients is accepted before any of their fibers runs.
        if (server.connections >= server.options.maxConnections) {
            refuse(fd, "ERR busy\n");
            continue;
        }
        fiber::Task t =
            fiber::spawn([fd] { serveConnection(fd); },
                         static_cast<unsigned int>(server.options.stackKiB * 1024), "connection");
        if (t.valid())
            ++server.connections;
        else
            refuse(fd, "ERR out of memory\n");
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

bool startServing() {
    server.stopping = false;
    server.acceptor = fiber::spawn([] { acceptLoop(); }, 64 * 1024, "accept");
    server.sweeper = fiber::spawn([] { idleSweep(); }, 64 * 1024, "idle sweep");
    return server.acceptor.valid() && server.sweeper.valid();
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
