#pragma once
// Listening sockets and accepting connections without blocking the loop.
// Addresses are numeric: names are never resolved, since a lookup would
// block the whole process. Every descriptor returned is non-blocking and
// close-on-exec, and belongs to the caller, who closes it with fbclose.

#include "fiber/wait_ended.h"

namespace fiber {

// Whether other sockets may listen on the same address and port
// (SO_REUSEPORT): the kernel then spreads new connections across them, so a
// daemon can run one process per core.
enum class PortSharing { exclusive, shared };

// A TCP socket listening on a numeric IPv4 or IPv6 address ("0.0.0.0",
// "127.0.0.1", "::", "::1") and port (0: any free port, see localPort), with
// SO_REUSEADDR so a restarted daemon can listen at once. Does not block.
// Returns the descriptor, or -1 with errno (EINVAL for an address that is
// not numeric).
int listenTcp(const char* address, unsigned short port,
              PortSharing sharing = PortSharing::exclusive);
// A unix stream socket listening on path. A file already there is not
// removed (bind fails with EADDRINUSE): removing a stale socket is the
// caller's decision. Returns the descriptor, or -1 with errno.
int listenUnix(const char* path);
// The local port of a TCP socket, or -1 with errno.
int localPort(int fd);

// Accepts one connection on listener, blocking only the calling fiber, at
// most ms milliseconds (0: no limit). Any number of fibers may accept on
// one listener. Returns the new descriptor; waitEnded when the limit passed or an
// interrupt ended the wait; -1 with errno on failure, EBADF when fbclose
// closed the listener meanwhile. Connections that fail while queued are
// skipped. When the process or system is out of descriptors or memory
// (EMFILE, ENFILE, ENOBUFS, ENOMEM) it does not spin on the pending
// connection: it tries again every acceptRetryMs until it succeeds or the
// limit passes (an fbclose of the listener during such a pause is not
// seen: stop such an acceptor with an interrupt first).
int accept(int listener, unsigned int ms = 0) noexcept;
constexpr unsigned int acceptRetryMs = 100;

}  // namespace fiber
