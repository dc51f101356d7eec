#include "looper/fbio.h"

#include <unistd.h>

#include <cerrno>

#include "fiber/fiber.h"
#include "host/kel.h"
#include "looper/detail/fsock.h"
#include "looper/detail/transfer_length.h"
#include "looper/socket_event.h"
#include "looper/stream.h"

namespace fiber {

namespace {

// The registry wait; returns -1 with EBADF when fbclose closed the
// descriptor (also after the wait had ended), waitEnded when the wait was broken,
// else 0 to go on with the transfer.
int awaitTurn(FSync& registry) {
    Fiber::current->waitOn(&registry);
    if (registry.s->closed) {
        errno = EBADF;
        return -1;
    }
    return registry.broken ? waitEnded : 0;
}

bool worthRetrying(int result) { return result < 0 && (errno == EINTR || errno == EAGAIN); }

int transferOnce(FSync& registry, int (*transfer)(int, void*, unsigned int, unsigned int), int fd,
                 void* buf, unsigned int len) {
    for (;;) {
        if (int ended = awaitTurn(registry)) return ended;
        int result = transfer(fd, buf, len, 0);
        if (!worthRetrying(result)) return result;
    }
}

}  // namespace

int fbread(int fd, void* buf, unsigned int len) noexcept {
    if (!lengthFitsResult(len)) return -1;
    SocketReadEvent registry(fd);
    return transferOnce(registry, read, fd, buf, len);
}

int fbwrite(int fd, void* buf, unsigned int len) noexcept {
    if (!lengthFitsResult(len)) return -1;
    SocketWriteEvent registry(fd);
    return transferOnce(registry, write, fd, buf, len);
}

int fbreadall(int fd, void* buf, unsigned int len) noexcept {
    if (!lengthFitsResult(len)) return -1;
    SocketReadEvent registry(fd);
    auto* bytes = static_cast<char*>(buf);
    unsigned int total = 0;
    for (;;) {
        if (int ended = awaitTurn(registry)) return ended;
        int result = read(fd, bytes + total, len - total, 0);
        if (worthRetrying(result)) continue;
        if (result < 0) return result;
        total += static_cast<unsigned int>(result);
        if (result == 0 || total == len) return static_cast<int>(total);
    }
}

int fbwriteall(int fd, void* buf, unsigned int len) noexcept {
    if (!lengthFitsResult(len)) return -1;
    SocketWriteEvent registry(fd);
    auto* bytes = static_cast<char*>(buf);
    unsigned int total = 0;
    while (total != len) {
        if (int ended = awaitTurn(registry)) return ended;
        int result = write(fd, bytes + total, len - total, 0);
        if (worthRetrying(result)) continue;
        if (result < 0) return result;
        total += static_cast<unsigned int>(result);
    }
    return static_cast<int>(total);
}

void fbbreak(int fd) noexcept {
    FSock* record = FSock::fsocks.recordOf(fd);
    if (!record) return;
    unsigned int oldMask = record->mask();
    record->breakWaits();
    record->updateRegistration(oldMask);
}

int fbclose(int fd) noexcept {
    if (FSock* record = FSock::fsocks.recordOf(fd)) {
        FSock::fsocks.erase(fd);
        // Closed first, so that withdrawals while its waiters wake make no
        // runner call.
        record->closed = true;
        record->breakWaits();
    }
    SocketEvent::closeAll(fd);
    Stream::closedElsewhere(fd);
    // Every registration of the number, this library's and any other
    // owner's; and epoll lets go before the number can name another file.
    kel::getRunner()->forgetSocket(fd);
    return ::close(fd);
}

}  // namespace fiber
