#pragma once
#include "fiber/signal.h"
#include "fiber/wait_ended.h"

namespace fiber {

// A wait object that fires whenever the host runner reports a watched
// condition of a descriptor (mask bits: 1 readable, 4 writable). It holds a
// registration of its own until it is destroyed or fbclose closes its
// descriptor; fbclose fires it one last time and sets closed, and from then
// on it is silent: the number may already name another file.
class SocketEvent : public Signal {
public:
    int fd;       // the descriptor watched
    bool closed;  // fbclose ended the watch

    SocketEvent(int fd, unsigned int mask) noexcept;
    // Ends the watch, then wakes the fibers still waiting.
    ~SocketEvent() override;

    // The runner's report: wakes every sleeper; the arguments are not examined.
    void activity(int fd, unsigned int events) noexcept;

private:
    friend int fbclose(int fd) noexcept;
    // Sets closed on every event watching fd and fires each; their
    // registrations are left for the caller to remove.
    static void closeAll(int fd);

    // The events watching one descriptor, newest first.
    SocketEvent* nextOnFd;
    SocketEvent* prevOnFd;
};

// Waits until fd is readable (at most ms milliseconds, 0: no limit), then
// makes one read(fd, buf, len). Returns its result (errno as it set it), or
// waitEnded without reading when the time ran out. After an interrupt the read is
// made at once, ready or not (on a blocking descriptor it then holds the
// thread). When fbclose closes fd meanwhile: -1 with errno EBADF, without
// reading. Blocks only the calling fiber. A len above INT_MAX, whose count
// an int cannot hold, gives -1 with EINVAL at once.
int read(int fd, void* buf, unsigned int len, unsigned int ms) noexcept;
// The same for writability and one write(fd, buf, len).
int write(int fd, void* buf, unsigned int len, unsigned int ms) noexcept;
// The same for constant data, string literals included (a write only reads
// its buffer). A template, so that a null pointer still picks the form above.
template <typename T>
int write(int fd, const T* buf, unsigned int len, unsigned int ms) {
    return write(fd, const_cast<void*>(static_cast<const void*>(buf)), len, ms);
}

}  // namespace fiber
