#pragma once
// Socket addresses from numeric text, for the listening and connecting
// functions. Names are never resolved: a lookup would block the loop.
#include <sys/socket.h>

namespace fiber {

struct SocketAddress {
    sockaddr_storage storage;
    socklen_t length;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    int family() const { return storage.ss_family; }
};

// A numeric IPv4 ("127.0.0.1") or IPv6 ("::1") address and a port. False,
// with errno EINVAL, for anything else (a host name included).
bool tcpAddress(const char* address, unsigned short port, SocketAddress* out);
// A filesystem path of a unix socket. False, with errno ENAMETOOLONG, when
// it does not fit, or EINVAL when it is empty.
bool unixAddress(const char* path, SocketAddress* out);

// A new non-blocking, close-on-exec stream socket, or -1 with errno.
int streamSocket(int family);
// Closes fd keeping errno, so a failure reports its own cause.
void closeKeepingErrno(int fd);

}  // namespace fiber
