#include "looper/net/listen.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "looper/detail/deadline.h"
#include "looper/net/detail/socket_address.h"

namespace fiber {

namespace {

int listenOn(const SocketAddress& address, PortSharing sharing) {
    int fd = streamSocket(address.family());
    if (fd < 0) return -1;
    const int on = 1;
    bool ready = (address.family() == AF_UNIX ||
                  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) &&
                 (sharing == PortSharing::exclusive ||
                  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0) &&
                 bind(fd, address.get(), address.length) == 0 && listen(fd, SOMAXCONN) == 0;
    if (ready) return fd;
    closeKeepingErrno(fd);
    return -1;
}

// A connection that died in the queue, or a signal: the next attempt may
// succeed at once.
bool worthRetryingAtOnce(int error) {
    switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EINTR: return true;
    default: return false;
    }
}

bool outOfResources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

int listenTcp(const char* address, unsigned short port, PortSharing sharing) {
    SocketAddress where;
    if (!tcpAddress(address, port, &where)) return -1;
    return listenOn(where, sharing);
}

int listenUnix(const char* path) {
    SocketAddress where;
    if (!unixAddress(path, &where)) return -1;
    return listenOn(where, PortSharing::exclusive);
}

int localPort(int fd) {
    sockaddr_storage address;
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    errno = EAFNOSUPPORT;
    return -1;
}

int accept(int listener, unsigned int ms) noexcept {
    Deadline limit(ms);
    for (;;) {
        // Tried before waiting: a busy listener has connections queued.
        int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        if (worthRetryingAtOnce(errno)) continue;
        if (outOfResources(errno)) {
            // The listener stays readable, so waiting for readiness would spin.
            if (!limit.pause(acceptRetryMs)) return waitEnded;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (int ended = limit.readable(listener)) return ended;
        } else {
            return -1;
        }
    }
}

}  // namespace fiber
