#include "serving.h"

#include <algorithm>
#include <cstdint>

#include "closing.h"
#include "connection.h"
#include "fiber/dump.h"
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
        if (server.connections.running() >= server.options.maxConnections) {
            refuse(fd, "ERR busy\n");
            continue;
        }
        fiber::Task t = server.connections.spawn(
            [fd] { serveConnection(fd); },
            static_cast<unsigned int>(server.options.stackKiB * 1024), "connection");
        if (!t.valid()) refuse(fd, "ERR out of memory\n");
    }
}

// Whether the line the connection is receiving has taken longer than the
// line limit: unfinished at two sweeps that far apart.
bool lineTooSlow(Connection& c, std::uint64_t now) {
    if (!c.stream.buffered()) return c.partialSince = 0, false;
    if (!c.partialSince) c.partialSince = now;
    return now - c.partialSince >= server.options.lineMs;
}

// Closes connections silent for longer than the idle limit, and those whose
// request line comes too slowly. One sweep for all of them costs less than
// a timer per read on every connection.
void idleSweep() {
    const std::uint64_t idle = server.options.idleMs;
    const std::uint64_t period =
        std::max<std::uint64_t>(std::min<std::uint64_t>(idle, server.options.lineMs) / 10, 20);
    while (!server.stopping) {
        fiber::msleep(static_cast<unsigned int>(period));
        std::uint64_t now = fiber::nowMs();
        for (Connection* c : server.open) {
            if (c->busy) continue;
            if (now - c->lastHeard >= idle)
                closeFor(*c);
            else if (lineTooSlow(*c, now))
                closeFor(*c, "ERR line too slow\n");
        }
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
    server.stoppedAt = fiber::nowMs();
    fiber::fbclose(server.listener);
    server.acceptor.interrupt(1);  // in case it pauses for want of descriptors
    server.acceptor.join();
    server.sweeper.interrupt(1);  // cuts its sleep short; it sees the stop
    server.sweeper.join();
    // A connection waiting for requests answers what has come and closes;
    // the others see the stop once their answers are written.
    for (Connection* c : server.open)
        if (!c->busy && fiber::stateOf(*c->fiber) == fiber::FiberState::waiting)
            c->fiber->interrupt(1);
    const auto drainMs = static_cast<unsigned int>(server.options.drainMs);
    if (!drainMs || !server.connections.joinAll(drainMs)) {  // to joinAll, 0 is no limit
        // Still writing: to clients that take nothing, which an end of file
        // would reach only behind what they do not take.
        for (Connection* c : server.open) {
            if (c->busy) resetConnection(c->stream.fd());
            closeFor(*c);
        }
        server.connections.joinAll();
    }
    fiber::setReplyPoolLimit(0);  // the idle serving fibers end at the next yield
    fiber::Fiber::yield();
    looper.shutdown();
}

}  // namespace kvd
