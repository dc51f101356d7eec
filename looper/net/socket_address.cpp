/*
 * Turns numeric IP text or a socket path into a zeroed and filled SocketAddress with the length
 * the socket calls need, and adds two small helpers for sockets. Both builders return false with
 * errno set when the input does not fit.
 */
#include "looper/net/detail/socket_address.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace fiber {

bool tcpAddress(const char* address, unsigned short port, SocketAddress* out) {
    std::memset(out, 0, sizeof *out);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out->storage);
    if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        out->length = sizeof *v4;
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out->storage);
    if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        out->length = sizeof *v6;
        return true;
    }
    errno = EINVAL;
    return false;
}

bool unixAddress(const char* path, SocketAddress* out) {
    std::memset(out, 0, sizeof *out);
    auto* local = reinterpret_cast<sockaddr_un*>(&out->storage);
    std::size_t length = std::strlen(path);
    if (length == 0) {
        errno = EINVAL;
        return false;
    }
    // The terminating zero must fit too, so a path that exactly fills sun_path is refused: with
    // 108 bytes, 107 characters is the longest accepted.
    if (length >= sizeof local->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    local->sun_family = AF_UNIX;
    std::memcpy(local->sun_path, path, length + 1);
    out->length = socklen_t(offsetof(sockaddr_un, sun_path) + length + 1);
    return true;
}

int streamSocket(int family) {
    return socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

void closeKeepingErrno(int fd) {
    // close may overwrite errno, which the caller still has to report.
    int error = errno;
    close(fd);
    errno = error;
}

}  // namespace fiber
