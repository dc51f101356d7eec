#pragma once
// The monotonic clock in milliseconds, for the time bounds of tests.
#include <time.h>

namespace testsupport {

inline long long monotonicMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

}  // namespace testsupport
