#pragma once
// Descriptor transfers without a time limit that block only the calling
// fiber. Each first waits in the shared registry (so any number of fibers
// can wait on one descriptor and fbbreak can end those waits), then makes
// the transfer through fiber::read or fiber::write. Results: a byte count,
// -1 with errno, or waitEnded when the registry wait was broken (fbbreak or an
// interrupt). EINTR and EAGAIN are retried. Descriptors should be
// non-blocking: on a blocking one the transfer itself can hold the thread.

#include "fiber/wait_ended.h"

namespace fiber {

// Each of them refuses a len above INT_MAX, whose count an int cannot hold:
// -1 with EINVAL at once, before any wait or transfer.

// One read of at most len bytes; 0 at end of file.
int fbread(int fd, void* buf, unsigned int len) noexcept;
// Reads until len bytes have arrived or the end of file; returns the total.
int fbreadall(int fd, void* buf, unsigned int len) noexcept;
// One write of at most len bytes.
int fbwrite(int fd, void* buf, unsigned int len) noexcept;
// Writes until len bytes have gone; returns len.
int fbwriteall(int fd, void* buf, unsigned int len) noexcept;
// The same for constant data, string literals included (a write only reads
// its buffer). Templates, so that a null pointer still picks the forms above.
template <typename T>
int fbwrite(int fd, const T* buf, unsigned int len) {
    return fbwrite(fd, const_cast<void*>(static_cast<const void*>(buf)), len);
}
template <typename T>
int fbwriteall(int fd, const T* buf, unsigned int len) {
    return fbwriteall(fd, const_cast<void*>(static_cast<const void*>(buf)), len);
}
// Ends every registry wait on fd: those fibers return waitEnded, readers woken
// first. Waits already inside a transfer, and the descriptor, are untouched:
// to tear a connection down use fbclose.
void fbbreak(int fd) noexcept;
// Closes fd safely: ends every wait of this library on it (registry waits,
// the waits inside fiber::read and fiber::write, also of fibers woken and
// not yet run, SocketEvents built directly, alone or in a composite wait,
// and a Stream's), removes every registration of fd from the runner, then
// closes it and returns close's result. The fb functions, fiber::read/write
// and the Stream that were using fd return -1 with errno EBADF; a wait on
// a SocketEvent of fd ends as if it had fired. None of them touches the
// number again, so it may be reused at once (by accept in the same pass,
// say). A plain close leaves those waits behind, and they may then see the
// next file given that number.
int fbclose(int fd) noexcept;

}  // namespace fiber
