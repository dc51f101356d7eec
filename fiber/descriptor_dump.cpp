// The dump written to a descriptor from the only thread, which must never
// wait for a slow reader: a daemon whose stderr is a full pipe would stop.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "fiber/dump.h"

namespace fiber {

namespace {

// Signals may cut a write short again and again; a line gets this many tries.
constexpr int attemptsPerLine = 8;

struct DescriptorSink {
    int fd;
    bool nonBlocking;  // the descriptor's own flag: a write then never waits
    bool socket;       // send can be told not to wait, whatever the flag
    unsigned long dropped;
};

// Whether a write to a descriptor that may block would not, as far as the
// kernel tells: a pipe or terminal that polls writable takes a line.
bool writableNow(int fd) {
    pollfd ready{fd, POLLOUT, 0};
    return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT);
}

ssize_t writeWithoutWaiting(const DescriptorSink& to, const char* text, std::size_t length) {
    if (to.socket) return ::send(to.fd, text, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (!to.nonBlocking && !writableNow(to.fd)) {
        errno = EAGAIN;
        return -1;
    }
    return ::write(to.fd, text, length);
}

// True when the whole line went out. A line cut short counts as dropped.
bool writeLine(const DescriptorSink& to, const char* text, std::size_t length) {
    for (int attempt = 0; length && attempt < attemptsPerLine; ++attempt) {
        ssize_t written = writeWithoutWaiting(to, text, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
    return length == 0;
}

void writeOrDrop(const char* text, std::size_t length, void* ctx) {
    auto* to = static_cast<DescriptorSink*>(ctx);
    if (!writeLine(*to, text, length)) ++to->dropped;
}

bool isSocket(int fd) {
    int type;
    socklen_t length = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0;
}

DescriptorSink sinkFor(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return DescriptorSink{fd, flags >= 0 && (flags & O_NONBLOCK), isSocket(fd), 0};
}

}  // namespace

bool writeLineNow(int fd, const char* text, std::size_t length) noexcept {
    int savedErrno = errno;
    bool whole = writeLine(sinkFor(fd), text, length);
    errno = savedErrno;
    return whole;
}

void dumpFibers(int fd) noexcept {
    int savedErrno = errno;
    DescriptorSink to = sinkFor(fd);
    writeFiberDump(writeOrDrop, &to);
    if (to.dropped) {
        DumpLine line;
        line.text("fiber dump: ").number(to.dropped).text(" lines dropped\n");
        writeLine(to, line.data(), line.size());
    }
    errno = savedErrno;
}

}  // namespace fiber
