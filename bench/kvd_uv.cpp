// The key-value daemon of examples/kvd written directly on libuv: the same
// protocol, store and limits, as the peer that kvd's figures are compared
// with. One loop, callbacks instead of fibers, the store inside the loop.
//
//   kvd_uv --listen ADDR:PORT [--max-line N] [--idle-ms N] [--max-connections N]
#include <signal.h>
#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "peer_options.h"
#include "protocol.h"

namespace {

// Everything below runs on the loop's one thread, so these globals need no lock; options is filled
// before the loop starts.
kvd::PeerOptions options;
kvd::Store store;
unsigned long connections = 0;
unsigned long long requests = 0;
uv_tcp_t listener;

// Allocated in accepted() and never moved, because libuv keeps pointers to both handles until
// their close callbacks have run.
struct Connection {
    uv_tcp_t tcp;
    uv_timer_t idle;
    std::string in;
    char buffer[4096];  // reused for every read
    bool closing = false;
    int handlesOpen = 2;  // libuv finishes closes in no promised order
};

// request must stay the first member: written() casts the libuv request pointer straight back to a
// Write.
struct Write {
    uv_write_t request;
    std::string data;
};

// Runs once for each of the two handles; the second call takes handlesOpen from 1 to 0 and
// deletes.
void freeConnection(uv_handle_t* handle) {
    auto* c = static_cast<Connection*>(handle->data);
    if (--c->handlesOpen == 0) delete c;
}

// The flag makes a second call harmless, where closing a handle twice would abort in libuv. Memory
// is freed in later callbacks, so c stays valid until the caller returns to the loop.
void closeConnection(Connection* c) {
    if (c->closing) return;
    c->closing = true;
    --connections;
    uv_close(reinterpret_cast<uv_handle_t*>(&c->tcp), freeConnection);
    uv_close(reinterpret_cast<uv_handle_t*>(&c->idle), freeConnection);
}

void written(uv_write_t* request, int) { delete reinterpret_cast<Write*>(request); }

// Tries the write at once; only what the socket did not take is queued.
void send(uv_stream_t* stream, std::string&& data) {
    uv_buf_t whole = uv_buf_init(&data[0], data.size());
    // With earlier writes still queued this returns an error instead of overtaking them, so
    // answers keep their order.
    int sent = uv_try_write(stream, &whole, 1);
    if (sent == static_cast<int>(data.size())) return;
    auto* w = new Write;
    // A negative result counts as nothing sent. If 4 of 10 bytes went out, the last 6 are copied
    // here to outlive this call.
    w->data = data.substr(sent > 0 ? sent : 0);
    uv_buf_t rest = uv_buf_init(&w->data[0], w->data.size());
    // On failure written() is never called, so the Write is freed here.
    if (uv_write(&w->request, stream, &rest, 1, written) != 0) delete w;
}

void refuse(uv_stream_t* stream, Connection* c, const char* answer) {
    send(stream, answer);
    closeConnection(c);
}

void idleTimeout(uv_timer_t* timer) { closeConnection(static_cast<Connection*>(timer->data)); }

void allocate(uv_handle_t* handle, std::size_t, uv_buf_t* buf) {
    auto* c = static_cast<Connection*>(handle->data);
    *buf = uv_buf_init(c->buffer, sizeof c->buffer);
}

void readSome(uv_stream_t* stream, ssize_t n, const uv_buf_t*) {
    auto* c = static_cast<Connection*>(stream->data);
    if (n < 0) {
        closeConnection(c);
        return;
    }
    // Zero means nothing to read for now, not end of stream, and does not restart the idle timer.
    if (n == 0) return;
    uv_timer_again(&c->idle);
    c->in.append(c->buffer, n);
    std::string answers;
    std::size_t start = 0;
    // Handles pipelined requests: from "a\nb\nc" it takes a and b, leaves start at 4, and the
    // erase below keeps "c" for the next read. The views point into c->in, so it must not change
    // inside the loop.
    for (std::size_t end; (end = c->in.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string_view line(c->in.data() + start, end - start);
        if (line.size() > options.maxLine) return refuse(stream, c, "ERR line too long\n");
        kvd::Request r = kvd::parse(line);
        ++requests;
        if (r.verb == kvd::Verb::Quit) {
            send(stream, std::move(answers));
            return closeConnection(c);
        }
        if (r.verb == kvd::Verb::Invalid)
            answers += std::string("ERR ") + r.error;
        else if (r.verb == kvd::Verb::Stats)
            answers += kvd::statsLine(connections, requests, store.keys());
        else
            store.apply(r, answers);
        answers += '\n';
    }
    c->in.erase(0, start);
    // Bounds an unfinished line too, so a client that never sends a newline cannot grow the buffer
    // without end.
    if (c->in.size() > options.maxLine) return refuse(stream, c, "ERR line too long\n");
    if (!answers.empty()) send(stream, std::move(answers));
}

void accepted(uv_stream_t* server, int status) {
    if (status < 0) return;
    auto* c = new Connection;
    uv_tcp_init(server->loop, &c->tcp);
    uv_timer_init(server->loop, &c->idle);
    c->tcp.data = c->idle.data = c;
    if (uv_accept(server, reinterpret_cast<uv_stream_t*>(&c->tcp)) != 0) {
        // Counted even though the accept failed, to balance the decrement in closeConnection().
        ++connections;
        return closeConnection(c);
    }
    ++connections;
    auto* stream = reinterpret_cast<uv_stream_t*>(&c->tcp);
    // The newcomer is already counted: with a limit of 2, the third makes 3 and is refused, which
    // brings the count back to 2.
    if (connections > options.maxConnections) return refuse(stream, c, "ERR busy\n");
    uv_tcp_nodelay(&c->tcp, 1);
    // The repeat value matters: uv_timer_again() in readSome() restarts the timer from it.
    uv_timer_start(&c->idle, idleTimeout, options.idleMs, options.idleMs);
    uv_read_start(stream, allocate, readSome);
}

void stop(uv_signal_t* signal, int) { uv_stop(signal->loop); }

}  // namespace

int main(int argc, char** argv) {
    options = kvd::parsePeerOptions("kvd_uv", argc, argv);
    const std::string& address = options.address;
    const unsigned short port = options.port;
    signal(SIGPIPE, SIG_IGN);
    uv_loop_t* loop = uv_default_loop();
    sockaddr_storage where{};
    // Tries the address as IPv4, then as IPv6; the storage is large enough for either.
    if (uv_ip4_addr(address.c_str(), port, reinterpret_cast<sockaddr_in*>(&where)) != 0 &&
        uv_ip6_addr(address.c_str(), port, reinterpret_cast<sockaddr_in6*>(&where)) != 0)
        return 2;
    uv_tcp_init(loop, &listener);
    int failed = uv_tcp_bind(&listener, reinterpret_cast<sockaddr*>(&where), 0);
    // libuv can hold back an address-in-use error from bind until listen, so both results end in
    // the same check.
    if (!failed) failed = uv_listen(reinterpret_cast<uv_stream_t*>(&listener), 1024, accepted);
    if (failed) {
        std::fprintf(stderr, "kvd_uv: cannot listen on %s:%u: %s\n", address.c_str(), port,
                     uv_strerror(failed));
        return 1;
    }
    sockaddr_storage bound{};
    int length = sizeof bound;
    // Asks for the real address, since port 0 lets the system choose one.
    uv_tcp_getsockname(&listener, reinterpret_cast<sockaddr*>(&bound), &length);
    char name[64] = "";
    uv_ip_name(reinterpret_cast<sockaddr*>(&bound), name, sizeof name);
    std::printf("kvd_uv listening on %s:%u\n", name,
                ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port));
    std::fflush(stdout);
    uv_signal_t terminate, interrupt;
    uv_signal_init(loop, &terminate);
    uv_signal_init(loop, &interrupt);
    uv_signal_start(&terminate, stop, SIGTERM);
    uv_signal_start(&interrupt, stop, SIGINT);
    uv_run(loop, UV_RUN_DEFAULT);
    return 0;
}
