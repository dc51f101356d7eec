#pragma once
#include <memory>
#include <string>

#include "fiber/signal.h"
#include "fiber/wait_ended.h"

namespace fiber {

class DumpLine;

// A connected stream descriptor (socket or pipe) with one user: a buffered
// reader and a writer that block only the calling fiber. One fiber may read
// while another writes. Its registration with the runner lives as long as
// the stream, so a wait in steady state costs neither a runner call nor an
// epoll_ctl; interest is dropped only when readiness comes with nobody
// waiting for it (and remembered for the next call).
//
// Results: a count; -1 with errno; waitEnded when the time limit passed or
// an interrupt ended the wait; -1 with EBADF once the stream is closed, also
// when fbclose closed its descriptor. Every `ms` is a limit in milliseconds
// for the whole call, 0 meaning none. The stream must outlive the calls
// waiting on it.
class Stream {
public:
    // Takes ownership of fd and makes it non-blocking. readBuffer: the bytes
    // of the buffer readLine reads into, allocated here; a line longer than
    // it doubles it, once for each doubling, never per call. A number that
    // is not open makes a stream that is closed already.
    explicit Stream(int fd, unsigned int readBuffer = 4096);
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    // Closes the descriptor as close() does, unless it is closed already.
    ~Stream();

    int fd() const { return fd_; }

    // Buffered bytes first; otherwise waits for readability (unless the last
    // read filled what it was given: then it tries at once) and reads once.
    // 0 at end of file.
    int read(void* buf, unsigned int len, unsigned int ms = 0) noexcept;
    // 1 with the next line in `line`, without its "\n" and a "\r" before
    // it; at end of file a last fragment without a newline is a line too.
    // 0 at end of file with nothing pending. -1 with EMSGSIZE when more than
    // maxLen bytes came without a newline (the "\r" of a "\r\n" not
    // counted); those bytes are dropped. On waitEnded the bytes received so
    // far are kept for the next call.
    int readLine(std::string& line, unsigned int maxLen, unsigned int ms = 0) noexcept;
    // Whether readLine would return without reading: a whole line is
    // buffered, or the end of file or the close came. A server that answers
    // pipelined requests writes its answers when this turns false.
    bool hasLine() noexcept;
    // Bytes received and not yet returned by read or readLine: a line still
    // unfinished, for a server that bounds how long one may take.
    unsigned int buffered() const { return end_ - begin_; }
    // Writes at once and waits for writability only for what the descriptor
    // did not take. Returns len; on waitEnded or -1 part of it may have gone.
    int writeAll(const void* buf, unsigned int len, unsigned int ms = 0) noexcept;
    // Closes as fbclose does: the fibers waiting on this stream wake and
    // return -1 with EBADF. Returns close's result.
    int close() noexcept;

private:
    friend int fbclose(int fd) noexcept;
    class Wait;
    // The fibers waiting for one direction; the fiber dump names their stream.
    class Waiters : public Signal {
    public:
        Waiters(const Stream& stream, bool reading) : stream(stream), reading(reading) {}
        const Stream& stream;
        const bool reading;
    };
    static bool describe(const Sync* s, DumpLine& out);
    static const bool described;
    // fbclose of this number: ends the waits, forgets the descriptor.
    static void closedElsewhere(int fd);

    // The runner's callback, and what it reports.
    static void ready(void* stream, int fd, unsigned int events);
    void activity(unsigned int events) noexcept;
    // Waits until the descriptor is reported ready for bit (readable or
    // writable); 0 to go on, waitEnded, or -1 with EBADF.
    int await(unsigned int bit, Wait& wait);
    // Tells the runner the mask armed_.
    void updateInterest();
    // One read into `into`, waiting first unless readiness was reported or
    // the last read filled what it was given.
    int receive(char* into, unsigned int len, Wait& wait);
    // Reads more into the buffer, behind the bytes it holds.
    int fill(Wait& wait);
    // Doubles the buffer, for a line longer than it.
    void grow();
    // The first newline buffered, or null; its offset is scanned_ then.
    const char* newline();
    // Copies the first length buffered bytes into line.
    void take(unsigned int length, std::string& line);

    int fd_;
    bool closed_ = false;
    bool atEnd_ = false;         // the descriptor reported end of file to the buffer
    bool lastReadFull_ = false;  // the last read took all it was given: more may wait
    unsigned int reported_ = 0;  // readiness bits seen since the last transfer of each kind
    unsigned int armed_ = 0;     // the registration's mask
    unsigned int capacity_;
    unsigned int begin_ = 0, end_ = 0;  // the buffered bytes
    unsigned int scanned_ = 0;          // bytes after begin_ known to hold no newline
    std::unique_ptr<char[]> buffer_;
    Waiters readers_{*this, true}, writers_{*this, false};
};

}  // namespace fiber
