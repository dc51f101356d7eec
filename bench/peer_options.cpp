/*
 * Turns option and value pairs from the command line into a PeerOptions that starts from the
 * struct's defaults; a rejected option or value ends the process with status 2.
 */
#include "peer_options.h"

#include <cstdio>
#include <cstdlib>

#include "protocol.h"

namespace kvd {
namespace {

[[noreturn]] void badUsage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s --listen ADDR:PORT [--max-line N] [--idle-ms N] "
                 "[--max-connections N]\n",
                 program);
    std::exit(2);
}

unsigned long number(const char* program, const char* text) {
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    // strtoul leaves end at the first character it did not use, so "12x" stops at x and is
    // refused; *text catches the empty string, where *end is zero too.
    if (!*text || *end) {
        std::fprintf(stderr, "%s: not a number: %s\n", program, text);
        std::exit(2);
    }
    return value;
}

}  // namespace

PeerOptions parsePeerOptions(const char* program, int argc, char** argv) {
    PeerOptions options;
    // Pairs start after argv[0]; a numeric option given twice keeps its last value.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        const char* value = argv[i + 1];
        if (option == "--listen") {
            if (!splitAddress(value, &options.address, &options.port)) std::exit(2);
        } else if (option == "--max-line") {
            options.maxLine = number(program, value);
        } else if (option == "--idle-ms") {
            options.idleMs = static_cast<unsigned int>(number(program, value));
        } else if (option == "--max-connections") {
            options.maxConnections = number(program, value);
        } else {
            badUsage(program);
        }
    }
    return options;
}

}  // namespace kvd
