#pragma once
// Ending a connection so that the client reads everything it was sent. A
// close with unread input makes the kernel reset the connection, and the
// reset can discard answers still on their way: so the end of file is
// sent first, and what the client sent meanwhile is read and dropped.

namespace fiber {
class Stream;
}

namespace kvd {

// Sends reason (one short line, which a new connection's buffer takes at
// once), the end of file, and closes; never waits. For a connection turned
// away at accept, which has no fiber of its own.
void refuse(int fd, const char* reason) noexcept;

// Makes the close of fd reset the connection at once: for a client that
// takes nothing, which an end of file queued behind unsent answers would
// never reach.
void resetConnection(int fd) noexcept;

// Sends the end of file, then reads and drops what the client still sends
// until it closes its end or ms milliseconds pass, and closes the stream.
// Blocks the calling fiber only.
void closeGracefully(fiber::Stream& stream, unsigned int ms) noexcept;

}  // namespace kvd
