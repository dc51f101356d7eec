#pragma once
// The key-value line protocol, and the few helpers kvd, kvload and the
// daemon's libuv peer in bench/ share, so that both daemons parse and
// answer exactly alike.
//
//   SET key value   -> OK            (value: the rest of the line)
//   GET key         -> VALUE value | NOTFOUND
//   DEL key         -> OK | NOTFOUND
//   STATS           -> STATS name=number ...
//   QUIT            -> the connection is closed
//   anything else   -> ERR <reason>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kvd {

enum class Verb { Set, Get, Del, Stats, Quit, Invalid };

struct Request {
    Verb verb = Verb::Invalid;
    std::string_view key;
    std::string_view value;
    const char* error = nullptr;  // the reason, for Verb::Invalid
};

// Parses one line without its end of line (a trailing '\r' is dropped).
// The views point into line.
Request parse(std::string_view line);

// The keys and values, and the answer line to each request that changes
// or reads them.
class Store {
public:
    // Appends the answer to r (without end of line) to out. Reading a key
    // that is there allocates nothing once out and the key have room.
    void apply(const Request& r, std::string& out);
    // The value under key, or null; the pointer lasts until the store
    // changes. A copy of the shared pointer keeps the value as it is however
    // the key changes meanwhile, so that a large value can be written to a
    // slow client without a copy of its own.
    const std::shared_ptr<std::string>* find(std::string_view key);
    std::size_t keys() const { return values_.size(); }

private:
    std::unordered_map<std::string, std::shared_ptr<std::string>> values_;
    std::string key_;  // the key of the request, reused for every lookup
};

// Resident memory of this process in KiB, from /proc/self/statm (0 if unknown).
unsigned long residentKiB();

// The STATS answer: connections open, requests served, keys stored and
// the process's resident memory.
std::string statsLine(unsigned long connections, unsigned long long requests, std::size_t keys);

// Every connection is a descriptor: raises this process's limit of open
// descriptors to the hard limit.
void raiseDescriptorLimit();

// Parses "ADDR:PORT" (numeric IPv4, or [IPv6]:PORT); false on bad input.
bool splitAddress(const std::string& text, std::string* address, unsigned short* port);

}  // namespace kvd
