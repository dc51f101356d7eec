#pragma once
// The command line of kvd's peers, one parser for both so that they take
// the same options with the same defaults.
#include <cstddef>
#include <string>

namespace kvd {

struct PeerOptions {
    std::string address = "127.0.0.1";
    unsigned short port = 7070;
    std::size_t maxLine = 1024;
    unsigned int idleMs = 60000;
    unsigned long maxConnections = 20000;
};

// --listen ADDR:PORT, --max-line N, --idle-ms N, --max-connections N; on
// anything else prints the usage under `program` and exits with status 2.
PeerOptions parsePeerOptions(const char* program, int argc, char** argv);

}  // namespace kvd
