/*
 * Turns a request line into views of its verb, key and value, then runs that request against an
 * in-memory map and appends the answer to the caller's buffer. Parsing copies no text, so the line
 * must stay alive and unchanged until the store has copied the key and value out of it. The
 * remaining functions need no store: they format process counters, raise the descriptor limit and
 * split an address from its port.
 */
#include "protocol.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kvd {

namespace {

// Splits off the first word (up to one space) of rest.
std::string_view word(std::string_view& rest) {
    std::size_t space = rest.find(' ');
    std::string_view first = rest.substr(0, space);
    // Only one space is consumed, so "GET  a" leaves " a" here and the next word comes out empty,
    // which parse rejects as a missing key.
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    return first;
}

// Appends a literal with the length the compiler knows, where no call
// site can be counted on to be inlined and measure it.
template <std::size_t N>
void put(std::string& out, const char (&text)[N]) {
    // N counts the literal's terminating NUL, which must not reach the answer.
    out.append(text, N - 1);
}

Request invalid(const char* reason) {
    Request r;
    r.error = reason;
    return r;
}

}  // namespace

Request parse(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view rest = line;
    std::string_view verb = word(rest);
    Request r;
    if (verb == "STATS" || verb == "QUIT") {
        if (!rest.empty()) return invalid("syntax");
        r.verb = verb == "STATS" ? Verb::Stats : Verb::Quit;
        return r;
    }
    if (verb == "SET") {
        r.verb = Verb::Set;
        r.key = word(rest);
        // The value keeps its inner spaces and may be empty: "SET k a b" stores "a b", "SET k"
        // stores "".
        r.value = rest;
    } else if (verb == "GET" || verb == "DEL") {
        r.verb = verb == "GET" ? Verb::Get : Verb::Del;
        r.key = word(rest);
        if (!rest.empty()) return invalid("syntax");
    } else {
        return invalid("unknown command");
    }
    if (r.key.empty()) return invalid("syntax");
    return r;
}

void Store::apply(const Request& r, std::string& out) {
    key_.assign(r.key.data(), r.key.size());
    switch (r.verb) {
    case Verb::Set: {
        // Changed in place unless a writer still holds the old value.
        std::shared_ptr<std::string>& value = values_[key_];
        // A new key has a null pointer here. A count above 1 means someone copied the pointer, so
        // a fresh string replaces the map's share and the copy's text stays unchanged.
        if (value && value.use_count() == 1)
            value->assign(r.value.data(), r.value.size());
        else
            value = std::make_shared<std::string>(r.value);
        put(out, "OK");
        return;
    }
    case Verb::Get: {
        auto found = values_.find(key_);
        if (found == values_.end()) {
            put(out, "NOTFOUND");
        } else {
            put(out, "VALUE ");
            out += *found->second;
        }
        return;
    }
    case Verb::Del:
        if (values_.erase(key_))
            put(out, "OK");
        else
            put(out, "NOTFOUND");
        return;
    default: put(out, "ERR not a store request"); return;
    }
}

const std::shared_ptr<std::string>* Store::find(std::string_view key) {
    key_.assign(key.data(), key.size());
    auto found = values_.find(key_);
    return found == values_.end() ? nullptr : &found->second;
}

unsigned long residentKiB() {
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return 0;
    unsigned long size = 0, resident = 0;
    int fields = std::fscanf(statm, "%lu %lu", &size, &resident);
    std::fclose(statm);
    // statm counts pages: with 4096-byte pages, 500 resident pages give 500 * 4 = 2000 KiB.
    return fields == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

std::string statsLine(unsigned long connections, unsigned long long requests, std::size_t keys) {
    unsigned long rss = residentKiB();
    char line[128];
    std::snprintf(line, sizeof line, "STATS connections=%lu requests=%llu keys=%zu rss_kib=%lu",
                  connections, requests, keys, rss);
    return line;
}

void raiseDescriptorLimit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

bool splitAddress(const std::string& text, std::string* address, unsigned short* port) {
    // The last colon is the separator, since IPv6 has its own: "[::1]:7070" gives "::1" and 7070.
    // The outputs are written only on success.
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    std::string host = text.substr(0, colon);
    if (host.front() == '[') {
        if (host.back() != ']') return false;
        host = host.substr(1, host.size() - 2);
    }
    char* end = nullptr;
    unsigned long number = std::strtoul(text.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || number > 65535) return false;
    *address = host;
    *port = static_cast<unsigned short>(number);
    return true;
}

}  // namespace kvd
