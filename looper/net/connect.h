#pragma once
// Connecting without blocking the loop. Addresses are numeric: names are
// never resolved, since a lookup would block the whole process. The
// descriptor returned is non-blocking and close-on-exec, and belongs to the
// caller, who closes it with fbclose.

#include "fiber/wait_ended.h"

namespace fiber {

// Connects to a numeric IPv4 or IPv6 address and port, blocking only the
// calling fiber, at most ms milliseconds (0: no limit). Returns the
// connected descriptor; waitEnded when the limit passed or an interrupt ended the
// wait; -1 with errno on failure (ECONNREFUSED for a port nobody listens
// on, EINVAL for an address that is not numeric). No descriptor is left
// open on failure.
int connectTcp(const char* address, unsigned short port, unsigned int ms = 0) noexcept;
// The same for the unix stream socket at path. While the listener's queue
// is full it tries again every connectRetryMs.
int connectUnix(const char* path, unsigned int ms = 0) noexcept;
constexpr unsigned int connectRetryMs = 10;

}  // namespace fiber
