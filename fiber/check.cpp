#include "fiber/detail/check.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "fiber/dump.h"

namespace fiber {

void checkFailed(const char* expression, const char* file, unsigned line, const char* function) {
    std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, function, expression);
    std::fflush(stderr);
    std::abort();
}

void fatal(const char* message) {
    std::cout << message << std::endl;
    // The message above is what callers match; the table tells why.
    dumpFibers(2);
    std::abort();
}

void misuse(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    dumpFibers(2);
    std::abort();
}

}  // namespace fiber
