#include "closing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "looper/looper.h"

namespace kvd {

namespace {

// Reads and drops what has arrived, without waiting.
void dropArrived(int fd) {
    char buf[4096];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

void refuse(int fd, const char* reason) noexcept {
    // A failure means the client has gone: closing is all that is left.
    [[maybe_unused]] ssize_t told = write(fd, reason, std::strlen(reason));
    shutdown(fd, SHUT_WR);
    dropArrived(fd);
    fiber::fbclose(fd);
}

void resetConnection(int fd) noexcept {
    const linger now{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

void closeGracefully(fiber::Stream& stream, unsigned int ms) noexcept {
    shutdown(stream.fd(), SHUT_WR);
    const std::uint64_t end = fiber::nowMs() + ms;
    char buf[4096];
    for (std::uint64_t now; (now = fiber::nowMs()) < end;) {
        int n = stream.read(buf, sizeof buf, static_cast<unsigned int>(end - now));
        if (n == 0 || n == fiber::waitEnded || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    stream.close();
}

}  // namespace kvd
