#include "closing.h"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "looper/looper.h"

namespace kvd {

namespace {

// Reads and drops what has arrived, without waiting; true at the client's end of file.
bool dropArrived(int fd) {
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EINTR;
    }
}

unsigned long long nowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000ull + t.tv_nsec / 1000000;
}

}  // namespace

void refuse(int fd, const char* reason) noexcept {
    // A failure means the client has gone: closing is all that is left.
    [[maybe_unused]] ssize_t told = write(fd, reason, std::strlen(reason));
    shutdown(fd, SHUT_WR);
    dropArrived(fd);
    fiber::fbclose(fd);
}

void closeGracefully(int fd, unsigned int ms) noexcept {
    shutdown(fd, SHUT_WR);
    unsigned long long end = nowMs() + ms;
    char buf[4096];
    for (unsigned long long now; !dropArrived(fd) && (now = nowMs()) < end;) {
        int n = fiber::read(fd, buf, sizeof buf, static_cast<unsigned int>(end - now));
        if (n == 0 || n == fiber::waitEnded || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    fiber::fbclose(fd);
}

}  // namespace kvd
