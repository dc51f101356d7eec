// The key-value daemon of examples/kvd on Boost.Asio's stackful coroutines:
// the same protocol, store and limits, a coroutine per connection written
// in straight-line code like kvd's fibers, one io_context on one thread.
// A second peer for kvd's figures, beside the libuv one.
//
//   kvd_asio --listen ADDR:PORT [--max-line N] [--idle-ms N] [--max-connections N]
#include <signal.h>

#include <boost/asio.hpp>
#include <boost/asio/spawn.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <string>
#include <string_view>

#include "peer_options.h"
#include "protocol.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

kvd::PeerOptions options;
kvd::Store store;
unsigned long long requests = 0;

struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    Clock::time_point lastHeard = Clock::now();
    bool busy = false;  // between a read and the write of its answers
};

// Every open connection, for the idle sweep; a list, so entries stay put.
std::list<Connection> open;

// Tries the write at once, as the libuv peer does; waits only for what the
// socket did not take.
void send(Connection& c, const std::string& data, asio::yield_context yield) {
    boost::system::error_code ec;
    std::size_t sent = c.socket.write_some(asio::buffer(data), ec);
    if (ec == asio::error::would_block) sent = 0, ec = {};
    if (!ec && sent < data.size())
        asio::async_write(c.socket, asio::buffer(data.data() + sent, data.size() - sent),
                          yield[ec]);
}

// Answers every whole line that has come; false when the connection is to
// be closed once the answers are written.
bool answerLines(std::string& in, std::string& answers) {
    std::size_t start = 0;
    for (std::size_t end; (end = in.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string_view line(in.data() + start, end - start);
        if (line.size() > options.maxLine) {
            answers += "ERR line too long\n";
            return false;
        }
        kvd::Request r = kvd::parse(line);
        ++requests;
        if (r.verb == kvd::Verb::Quit) return false;
        if (r.verb == kvd::Verb::Invalid) {
            answers += "ERR ";
            answers += r.error;
        } else if (r.verb == kvd::Verb::Stats) {
            answers += kvd::statsLine(open.size(), requests, store.keys());
        } else {
            store.apply(r, answers);
        }
        answers += '\n';
    }
    in.erase(0, start);
    if (in.size() <= options.maxLine) return true;
    answers += "ERR line too long\n";
    return false;
}

void serve(Connection& c, asio::yield_context yield) {
    char buffer[4096];
    std::string in, answers;
    for (bool keepOpen = true; keepOpen;) {
        boost::system::error_code ec;
        std::size_t n = c.socket.async_read_some(asio::buffer(buffer), yield[ec]);
        if (ec) break;
        c.lastHeard = Clock::now();
        c.busy = true;
        in.append(buffer, n);
        keepOpen = answerLines(in, answers);
        if (!answers.empty()) send(c, answers, yield);
        answers.clear();
        c.busy = false;
    }
}

void acceptLoop(tcp::acceptor& acceptor, asio::yield_context yield) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket(acceptor.get_executor());
        acceptor.async_accept(socket, yield[ec]);
        if (ec) {
            if (ec == asio::error::operation_aborted) return;
            continue;
        }
        if (open.size() >= options.maxConnections) {
            socket.write_some(asio::buffer("ERR busy\n", 9), ec);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        socket.non_blocking(true, ec);
        open.emplace_front(std::move(socket));
        auto where = open.begin();
        asio::spawn(acceptor.get_executor(), [where](asio::yield_context y) {
            serve(*where, y);
            open.erase(where);
        });
    }
}

// One timer for every connection's idle limit, as kvd has.
void idleSweep(asio::io_context& io, asio::yield_context yield) {
    asio::steady_timer timer(io);
    const auto limit = std::chrono::milliseconds(options.idleMs);
    for (;;) {
        timer.expires_after(std::max(limit / 10, std::chrono::milliseconds(20)));
        boost::system::error_code ec;
        timer.async_wait(yield[ec]);
        if (ec) return;
        const auto now = Clock::now();
        for (Connection& c : open)
            if (!c.busy && now - c.lastHeard >= limit) c.socket.close(ec);
    }
}

}  // namespace

int main(int argc, char** argv) {
    options = kvd::parsePeerOptions("kvd_asio", argc, argv);
    const std::string& address = options.address;
    const unsigned short port = options.port;
    signal(SIGPIPE, SIG_IGN);
    kvd::raiseDescriptorLimit();
    asio::io_context io(1);
    boost::system::error_code ec;
    tcp::endpoint where(asio::ip::make_address(address, ec), port);
    if (ec) return 2;
    tcp::acceptor acceptor(io);
    acceptor.open(where.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(where, ec);
    if (!ec) acceptor.listen(1024, ec);
    if (ec) {
        std::fprintf(stderr, "kvd_asio: cannot listen on %s:%u: %s\n", address.c_str(), port,
                     ec.message().c_str());
        return 1;
    }
    tcp::endpoint bound = acceptor.local_endpoint();
    std::printf("kvd_asio listening on %s:%u\n", bound.address().to_string().c_str(), bound.port());
    std::fflush(stdout);
    asio::signal_set stop(io, SIGINT, SIGTERM);
    stop.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    asio::spawn(io, [&](asio::yield_context y) { acceptLoop(acceptor, y); });
    asio::spawn(io, [&](asio::yield_context y) { idleSweep(io, y); });
    io.run();
    return 0;
}
