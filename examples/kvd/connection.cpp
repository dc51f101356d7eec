#include "connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "closing.h"
#include "protocol.h"
#include "store_access.h"

namespace kvd {

namespace {

// Answers go out in pieces of this size, each within the idle limit: a
// client that takes nothing for that long is closed, a slow reader is not.
constexpr std::size_t writePiece = 64 * 1024;
// A value larger than this is written from the store's copy, not copied first.
constexpr std::size_t sharedValueSize = 16 * 1024;
// At the stop: how long a request already on its way may take to arrive.
constexpr unsigned int stopReadMs = 20;
// How long a closing connection waits for the client to close its end.
constexpr unsigned int lingerMs = 1000;

bool writePieces(Connection& c, const char* data, std::size_t size) {
    const auto limit = static_cast<unsigned int>(server.options.idleMs);
    for (std::size_t done = 0; done < size;) {
        auto piece = static_cast<unsigned int>(std::min(size - done, writePiece));
        int written = c.stream.writeAll(data + done, piece, limit);
        if (written == fiber::waitEnded) {
            // An end of file would wait behind the answers it does not take.
            resetConnection(c.stream.fd());
            closeFor(c);
        }
        if (written < 0) return false;
        done += piece;
        c.lastHeard = fiber::nowMs();
    }
    return true;
}

// Writes out and empties it, keeping little of what a burst made it grow to.
bool flush(Connection& c, std::string& out) {
    bool written = writePieces(c, out.data(), out.size());
    out.clear();
    releaseBurst(out);
    return written;
}

enum class Next { read, close, fail };

// A GET from the store itself: a large value goes out from the store's copy.
Next answerGet(Connection& c, const Request& r, std::string& out) {
    const std::shared_ptr<std::string>* found = server.store->find(r.key);
    if (!found) {
        out += "NOTFOUND";
        return Next::read;
    }
    out += "VALUE ";
    if ((*found)->size() <= sharedValueSize) {
        out += **found;
        return Next::read;
    }
    std::shared_ptr<const std::string> value = *found;  // kept while the writes wait
    return flush(c, out) && writePieces(c, value->data(), value->size()) ? Next::read : Next::fail;
}

// Answers the store requests batch holds, writing out whenever it holds the
// budget.
bool answerBatch(Connection& c, StoreBatch& batch, std::string& out) {
    const std::size_t budget = server.options.outputKiB * 1024;
    while (!batch.empty()) {
        batch.ask(out, budget);
        if (out.size() >= budget && !flush(c, out)) return false;
    }
    return true;
}

bool isStoreRequest(Verb verb) {
    return verb == Verb::Set || verb == Verb::Get || verb == Verb::Del;
}

// Appends the answer to one request line to out, and writes out once it
// holds the budget: the answers to one read are not all kept at once. Over
// the bus a store request joins batch instead, answered with the rest of its
// read; any other request first has the batch answered, to keep the order.
// Flattened: parsing and the store's lookup, the path of nearly every
// request, become one body, as a callback server has them in its one read
// callback (the bus's calls stay out of line).
[[gnu::flatten]] Next answer(Connection& c, std::string_view line, StoreBatch& batch,
                             std::string& out) {
    Request r = parse(line);
    ++server.requests;
    if (server.options.store == StoreAccess::Bus) {
        if (isStoreRequest(r.verb)) {
            batch.add(r);
            return Next::read;
        }
        if (!answerBatch(c, batch, out)) return Next::fail;
    }
    switch (r.verb) {
    case Verb::Quit: return Next::close;
    case Verb::Invalid:
        out += "ERR ";
        out += r.error;
        break;
    case Verb::Stats: askStats(out); break;
    case Verb::Get:
        if (answerGet(c, r, out) == Next::fail) return Next::fail;
        break;
    default: server.store->apply(r, out); break;
    }
    out += '\n';
    bool overBudget = out.size() >= server.options.outputKiB * 1024;
    return overBudget && !flush(c, out) ? Next::fail : Next::read;
}

// At the stop: answers what the client sent before it, the whole lines
// buffered and those on their way, within the drain bound.
void answerWhatCame(Connection& c, std::string& line, StoreBatch& batch, std::string& out) {
    c.busy = true;
    const auto maxLine = static_cast<unsigned int>(server.options.maxLine);
    const std::uint64_t end = server.stoppedAt + server.options.drainMs;
    bool answering = answerBatch(c, batch, out);
    while (answering && fiber::nowMs() < end && c.stream.readLine(line, maxLine, stopReadMs) == 1)
        answering = answer(c, line, batch, out) == Next::read && answerBatch(c, batch, out);
    flush(c, out);
}

// False when the connection is to be closed.
bool serve(Connection& c) {
    std::string line, out;
    StoreBatch batch;
    const auto maxLine = static_cast<unsigned int>(server.options.maxLine);
    while (!server.stopping) {
        if (!c.stream.hasLine()) {
            // Every whole request of the last read is answered: write the
            // answers before waiting for more.
            if (!answerBatch(c, batch, out) || !flush(c, out)) return false;
            releaseBurst(line);
            batch.release();
            c.busy = false;
            if (server.stopping) break;
        }
        int got = c.stream.readLine(line, maxLine);
        if (got == fiber::waitEnded) continue;  // the stop's interrupt
        if (got < 0 && errno == EMSGSIZE) {
            if (!answerBatch(c, batch, out)) return false;
            out += "ERR line too long\n";
            flush(c, out);
            return false;
        }
        if (got == 0) {
            // The client's end of file: the last answers still go.
            if (answerBatch(c, batch, out)) flush(c, out);
            return false;
        }
        if (got < 0) return false;  // an error, or closed for us
        c.partialSince = 0;
        if (!c.busy) {
            c.busy = true;
            c.lastHeard = fiber::nowMs();
        }
        Next next = answer(c, line, batch, out);
        if (next == Next::close) flush(c, out);
        if (next != Next::read) return false;
    }
    answerWhatCame(c, line, batch, out);
    return false;
}

}  // namespace

void serveConnection(int fd) {
    Connection c(fd, fiber::nowMs());
    server.open.insert(&c);
    serve(c);
    if (!c.closed) closeGracefully(c.stream, lingerMs);
    server.open.erase(&c);
}

void closeFor(Connection& c, const char* reason) {
    if (c.closed) return;
    c.closed = true;
    // One short line, which the socket takes now or never: the closing
    // fiber must not wait on a client it is giving up on.
    if (reason) send(c.stream.fd(), reason, std::char_traits<char>::length(reason), MSG_DONTWAIT);
    // After the close the number may already belong to a new client; the
    // stream knows it is closed and touches it no more.
    c.stream.close();
}

}  // namespace kvd
