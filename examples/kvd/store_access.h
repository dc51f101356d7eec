#pragma once
// The store and the STATS answer, as handlers on the message bus, and how a
// connection's fiber asks them.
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
};

// Counts the keys through the bus as well, from a serving fiber.
class StatsHandler : public kel::Handler {
public:
    void handle(const kel::message& m) override;
};

// Registers both handlers with the looper.
void addStoreHandlers(kel::Looper& looper, StoreHandler& store, StatsHandler& stats);

// Appends the answer to a store request, asked over the bus, to out.
// Never inlined, so that the connection's flattened request path stays small.
[[gnu::noinline]] void askStore(const Request& r, std::string& out);
// Appends the STATS answer to out.
[[gnu::noinline]] void askStats(std::string& out);

}  // namespace kvd
