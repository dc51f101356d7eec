#include "looper/net/connect.h"

#include <errno.h>
#include <sys/socket.h>

#include "looper/detail/deadline.h"
#include "looper/net/detail/socket_address.h"

namespace fiber {

namespace {

// A connection under way is done when the socket turns writable; its
// outcome is then in SO_ERROR.
int finishConnecting(int fd, Deadline& limit) {
    if (int ended = limit.writable(fd)) return ended;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
    if (error == 0) return fd;
    errno = error;
    return -1;
}

int connectTo(const SocketAddress& address, unsigned int ms) {
    Deadline limit(ms);
    int fd = streamSocket(address.family());
    if (fd < 0) return -1;
    int result;
    for (;;) {
        if (connect(fd, address.get(), address.length) == 0) return fd;
        // EINTR: the connection goes on in the background, like EINPROGRESS.
        if (errno == EINPROGRESS || errno == EINTR) {
            result = finishConnecting(fd, limit);
            break;
        }
        // A unix listener's queue is full; its socket tells nobody when
        // there is room, so ask again later.
        if (errno == EAGAIN && address.family() == AF_UNIX) {
            if (limit.pause(connectRetryMs)) continue;
            result = waitEnded;
        } else {
            result = -1;
        }
        break;
    }
    // After fbclose the number may belong to another file already.
    if (result != fd && !limit.closedByOther()) closeKeepingErrno(fd);
    return result;
}

}  // namespace

int connectTcp(const char* address, unsigned short port, unsigned int ms) noexcept {
    SocketAddress where;
    if (!tcpAddress(address, port, &where)) return -1;
    return connectTo(where, ms);
}

int connectUnix(const char* path, unsigned int ms) noexcept {
    SocketAddress where;
    if (!unixAddress(path, &where)) return -1;
    return connectTo(where, ms);
}

}  // namespace fiber
