#include "fiber/check.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace fiber {

void checkFailed(const char* expression, const char* file, unsigned line, const char* function) {
    std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, function, expression);
    std::fflush(stderr);
    std::abort();
}

void fatal(const char* message) {
    std::cout << message << std::endl;
    std::abort();
}

}  // namespace fiber
