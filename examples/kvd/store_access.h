#pragma once
// The store and the STATS answer, as handlers on the message bus, and how a
// connection's fiber asks them.
#include <cstddef>
#include <string>

#include "looper/looper.h"
#include "protocol.h"

namespace kvd {

// Owns the keys and values; on the bus it answers inside the handler,
// which never waits.
class StoreHandler : public kel::Handler {
public:
    void handle(const kel::message& m) override;
    Store& store() { return store_; }

private:
    Store store_;
    std::string answers_;  // reused for every batch
};

// Counts the keys through the bus as well, from a serving fiber.
class StatsHandler : public kel::Handler {
public:
    void handle(const kel::message& m) override;
};

// Registers both handlers with the looper.
void addStoreHandlers(kel::Looper& looper, StoreHandler& store, StatsHandler& stats);

// The store requests of one read, asked over the bus in one exchange: one
// request message carries them all and one reply all their answers, so a
// pipelining client costs one exchange per read, not one per request.
class StoreBatch {
public:
    void add(const Request& r);
    bool empty() const { return requests_.empty(); }
    // Appends the answers, each with its end of line, to out, in request
    // order, until out holds budget bytes; the requests left wait for the
    // next call, after the caller has written out.
    [[gnu::noinline]] void ask(std::string& out, std::size_t budget);
    // Gives back what a burst made the batch grow to.
    void release();

private:
    std::string requests_;  // one record a request: verb, key, ' ' and value for SET, '\n'
};

// Appends the STATS answer to out.
[[gnu::noinline]] void askStats(std::string& out);

}  // namespace kvd
