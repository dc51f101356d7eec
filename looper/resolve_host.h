#pragma once
// Host names to addresses without blocking the loop: the system's resolver
// (getaddrinfo) runs on the offload pool (looper/offload.h); a numeric
// address is converted on the spot, without a thread.
#include <sys/socket.h>

#include "fiber/wait_ended.h"

namespace fiber {

// The first TCP address of name (a host name, or a numeric IPv4 or IPv6
// address) with port, written to *out. Blocks only the calling fiber, at
// most ms milliseconds (0: no limit), rounded up to the host's tick.
// Returns 0; waitEnded when the limit passed or an interrupt ended the wait (the
// lookup then finishes on its thread and is dropped); -1 with errno on
// failure: ENOENT for a name that has no address, EAGAIN when the
// resolver failed for now, EINVAL for a null or empty name, ENOMEM, or
// errno as the resolver's system call set it.
int resolveHost(const char* name, unsigned short port, sockaddr_storage* out,
                unsigned int ms = 0) noexcept;

}  // namespace fiber
