#include "looper/fbio.h"

#include <cerrno>

#include "fiber/fiber.h"
#include "looper/fsock.h"
#include "looper/socket_event.h"

namespace fiber {

namespace {

// The registry wait; false when it was broken.
bool awaitTurn(FSync& registry) {
    Fiber::current->waitOn(&registry);
    return !registry.broken;
}

bool worthRetrying(int result) { return result < 0 && (errno == EINTR || errno == EAGAIN); }

int transferOnce(FSync& registry, int (*transfer)(int, void*, unsigned int, unsigned int), int fd,
                 void* buf, unsigned int len) {
    for (;;) {
        if (!awaitTurn(registry)) return -4;
        int result = transfer(fd, buf, len, 0);
        if (!worthRetrying(result)) return result;
    }
}

}  // namespace

int fbread(int fd, void* buf, unsigned int len) {
    SocketReadEvent registry(fd);
    return transferOnce(registry, read, fd, buf, len);
}

int fbwrite(int fd, void* buf, unsigned int len) {
    SocketWriteEvent registry(fd);
    return transferOnce(registry, write, fd, buf, len);
}

int fbreadall(int fd, void* buf, unsigned int len) {
    SocketReadEvent registry(fd);
    auto* bytes = static_cast<char*>(buf);
    unsigned int total = 0;
    for (;;) {
        if (!awaitTurn(registry)) return -4;
        int result = read(fd, bytes + total, len - total, 0);
        if (worthRetrying(result)) continue;
        if (result < 0) return result;
        total += static_cast<unsigned int>(result);
        if (result == 0 || total == len) return static_cast<int>(total);
    }
}

int fbwriteall(int fd, void* buf, unsigned int len) {
    SocketWriteEvent registry(fd);
    auto* bytes = static_cast<char*>(buf);
    unsigned int total = 0;
    while (total != len) {
        if (!awaitTurn(registry)) return -4;
        int result = write(fd, bytes + total, len - total, 0);
        if (worthRetrying(result)) continue;
        if (result < 0) return result;
        total += static_cast<unsigned int>(result);
    }
    return static_cast<int>(total);
}

void fbbreak(int fd) {
    auto found = FSock::fsocks.find(fd);
    if (found == FSock::fsocks.end()) return;
    FSock* record = found->second;
    unsigned int oldMask = record->mask();
    if (record->onRead) record->onRead->broken = true;
    if (record->onWrite) record->onWrite->broken = true;
    if (record->onRead) record->evict(&FSock::onRead);
    if (record->onWrite) record->evict(&FSock::onWrite);
    record->updateRegistration(oldMask);
}

}  // namespace fiber
