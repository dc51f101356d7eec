#pragma once
// What the parts of kvd share: its options and the state of the server.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "looper/looper.h"
#include "protocol.h"

namespace kvd {

// Where the connections' requests go: to the store itself, or over the
// message bus to the handler that owns it.
enum class StoreAccess { Direct, Bus };

struct Options {
    std::string address = "127.0.0.1";
    unsigned short port = 7070;
    unsigned long maxLine = 1024;
    unsigned long idleMs = 60000;
    unsigned long maxConnections = 10000;
    unsigned long drainMs = 2000;
    unsigned long lineMs = 5000;
    unsigned long outputKiB = 64;
    unsigned long workers = 1;
    unsigned long stackKiB = 32;
    StoreAccess store = StoreAccess::Direct;
};

// What each buffer of the request path keeps between bursts: a burst may
// grow one far beyond, an idle connection should not hold that.
constexpr std::size_t keptCapacity = 4096;

// Gives back what a burst made buffer grow to.
inline void releaseBurst(std::string& buffer) {
    if (buffer.capacity() > keptCapacity) std::string().swap(buffer);
}

// One open connection, as the rest of the daemon sees it.
struct Connection {
    fiber::Stream stream;
    fiber::Fiber* fiber = fiber::Fiber::current;  // the one that serves it
    std::uint64_t lastHeard;         // when the client last sent or took something (fiber::nowMs())
    std::uint64_t partialSince = 0;  // when the idle sweep first saw a line unfinished, or 0
    bool busy = false;               // between reading a batch of requests and writing its answers
    bool closed = false;             // by closeFor

    Connection(int fd, std::uint64_t now) : stream(fd), lastHeard(now) {}
};

struct Server {
    Options options;
    int listener = -1;
    bool stopping = false;
    std::uint64_t stoppedAt = 0;  // when the stop was asked (fiber::nowMs())
    // A task per connection, counted from accept, before the connection's fiber runs.
    fiber::TaskGroup connections;
    unsigned long long requests = 0;
    Store* store = nullptr;  // owned by its handler; asked directly with StoreAccess::Direct
    std::set<Connection*> open;
    fiber::Task acceptor, sweeper;
};

extern Server server;

}  // namespace kvd
