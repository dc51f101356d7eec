#pragma once
// Invariant checks stay on in every build type: they guard devices in the field.

namespace fiber {

// Reports a failed check on standard error and aborts.
[[noreturn]] void checkFailed(const char* expression, const char* file, unsigned line,
                              const char* function);

// Writes one line to standard output, flushed, then the table of fibers to
// standard error, and aborts.
[[noreturn]] void fatal(const char* message);

// Bad use of a building block (a mutex unlocked by a fiber that does not
// hold it, say): writes the message that names it and the table of fibers
// to standard error, and aborts.
[[noreturn]] void misuse(const char* message);

}  // namespace fiber

#define FIBER_CHECK(expression) \
    ((expression) ? void(0)     \
                  : ::fiber::checkFailed(#expression, __FILE__, __LINE__, __PRETTY_FUNCTION__))
