#include "connection.h"

#include <cerrno>
#include <string>
#include <string_view>

#include "protocol.h"
#include "store_access.h"

namespace kvd {

namespace {

// Appends the answer to one request line to out; false when the
// connection is to be closed once out is written. Flattened: parsing and
// the store's lookup, the path of nearly every request, become one body, as
// a callback server has them in its one read callback (the bus's calls
// stay out of line).
[[gnu::flatten]] bool answer(std::string_view line, std::string& out) {
    Request r = parse(line);
    ++server.requests;
    switch (r.verb) {
    case Verb::Quit: return false;
    case Verb::Invalid:
        out += "ERR ";
        out += r.error;
        break;
    case Verb::Stats: askStats(out); break;
    default:
        if (server.options.store == StoreAccess::Direct)
            server.store->apply(r, out);
        else
            askStore(r, out);
        break;
    }
    out += '\n';
    return true;
}

bool flush(Connection& c, std::string& out) {
    bool written = out.empty() || c.stream.writeAll(out.data(), unsigned(out.size())) >= 0;
    out.clear();
    return written;
}

void serve(Connection& c) {
    std::string line, out;
    const auto maxLine = static_cast<unsigned int>(server.options.maxLine);
    for (;;) {
        if (!c.stream.hasLine()) {
            // Every whole request of the last read is answered: write the
            // answers before waiting for more.
            if (!flush(c, out)) return;
            c.busy = false;
            if (server.stopping) return;
        }
        int got = c.stream.readLine(line, maxLine);
        if (got < 0 && errno == EMSGSIZE) {
            out += "ERR line too long\n";
            flush(c, out);
            return;
        }
        if (got <= 0) return;  // end of file, error, or closed for us
        if (!c.busy) {
            c.busy = true;
            c.lastHeard = fiber::nowMs();
        }
        if (!answer(line, out)) {
            flush(c, out);
            return;
        }
    }
}

}  // namespace

void serveConnection(int fd) {
    {
        Connection c(fd, fiber::nowMs());
        server.open.insert(&c);
        serve(c);
        server.open.erase(&c);
    }
    --server.connections;
    server.connectionEnded.wakeupAll();
}

void closeFor(Connection& c) {
    // After the first close the number may already belong to a new client;
    // the stream knows it is closed and touches it no more.
    c.stream.close();
}

}  // namespace kvd
