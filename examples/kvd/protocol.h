#pragma once
// The key-value line protocol, shared by the daemon and its libuv peer in
// bench/ so that both parse and answer exactly alike.
//
//   SET key value   -> OK            (value: the rest of the line)
//   GET key         -> VALUE value | NOTFOUND
//   DEL key         -> OK | NOTFOUND
//   STATS           -> STATS name=number ...
//   QUIT            -> the connection is closed
//   anything else   -> ERR <reason>
#include <cstddef>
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

// The keys and values, and the answer line (without end of line) to
// each request that changes or reads them.
class Store {
public:
    std::string apply(const Request& r);
    std::size_t keys() const { return values_.size(); }

private:
    std::unordered_map<std::string, std::string> values_;
};

// Resident memory of this process in KiB, from /proc/self/statm (0 if unknown).
unsigned long residentKiB();

// The STATS answer: connections open, requests served, keys stored and
// the process's resident memory.
std::string statsLine(unsigned long connections, unsigned long long requests, std::size_t keys);

// Parses "ADDR:PORT" (numeric IPv4, or [IPv6]:PORT); false on bad input.
bool splitAddress(const std::string& text, std::string* address, unsigned short* port);

}  // namespace kvd
