#include "server.h"

#include <time.h>

namespace kvd {

Server server;

std::uint64_t nowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000ull + t.tv_nsec / 1000000;
}

}  // namespace kvd
