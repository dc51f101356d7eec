/*
 * Gives a non-blocking descriptor buffered reads, line reads and complete writes that suspend only
 * the calling fiber. The runner reports readiness to activity, which records the bits in reported_
 * and wakes the fibers sleeping in await; receive and writeAll then retry the system call.
 * readLine works on the buffer, which fill tops up through receive, while read goes straight to
 * the descriptor once the buffer is empty. The table streamOnFd leads from a descriptor number
 * back to its stream, so that a close by number can end the waits.
 */
#include "looper/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "fiber/describe.h"
#include "fiber/detail/check.h"
#include "fiber/dump_line.h"
#include "fiber/fiber.h"
#include "host/kel.h"
#include "looper/detail/deadline.h"
#include "looper/detail/globals.h"
#include "looper/detail/transfer_length.h"
#include "looper/fbio.h"

namespace fiber {

using detail::looperGlobals;

namespace {

constexpr unsigned int readable = kel::Readable;
constexpr unsigned int writable = kel::Writable;

int badDescriptor() {
    errno = EBADF;
    return -1;
}

}  // namespace

// Returns false, with out untouched, for a wait object that is not one of a stream's two signals.
bool Stream::describe(const Sync* s, DumpLine& out) {
    auto* waiters = dynamic_cast<const Waiters*>(s);
    if (!waiters) return false;
    out.text("fd ").signedNumber(waiters->stream.fd_);
    out.text(waiters->reading ? " read (stream)" : " write (stream)");
    return true;
}

const bool Stream::described = addSyncDescriber(describe);

// The limit of one call. The timer is armed at the first wait: until then
// the calling fiber has not let any time pass.
class Stream::Wait {
public:
    explicit Wait(unsigned int ms) : ms_(ms) {}
    // Returns when s fires, the limit passes or an interrupt comes.
    void on(Signal& s) {
        if (!ms_) {
            Fiber::current->waitOn(&s);
            return;
        }
        // Created once and then kept, so that all waits of one call share a single limit instead
        // of starting it afresh.
        if (!deadline_) deadline_.emplace(ms_);
        deadline_->wait(&s);
    }

private:
    unsigned int ms_;
    std::optional<Deadline> deadline_;
};

// A readBuffer of 0 becomes 1, because grow doubles the capacity and 0 would stay 0. capacity_ is
// declared before buffer_, so it is set by the time the allocation uses it.
Stream::Stream(int fd, unsigned int readBuffer)
    : fd_(fd), capacity_(std::max(readBuffer, 1u)), buffer_(new char[capacity_]) {
    int flags = fd < 0 ? -1 : fcntl(fd, F_GETFL);
    if (flags < 0 || (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)) {
        closed_ = true;  // not an open descriptor: nothing to watch or close
        return;
    }
    auto& streamOnFd = looperGlobals.streamOnFd;
    // The table is indexed by descriptor number: fd 7 needs 8 slots.
    if (std::size_t(fd) >= streamOnFd.size()) streamOnFd.resize(std::size_t(fd) + 1);
    FIBER_CHECK(!streamOnFd[fd]);  // one stream per descriptor
    streamOnFd[fd] = this;
    // Most streams are read first; readiness that comes before anybody
    // reads is remembered and the interest dropped.
    armed_ = readable;
    kel::getRunner()->addSocket(fd, this, ready, armed_);
}

Stream::~Stream() {
    if (!closed_) close();
}

void Stream::ready(void* stream, int, unsigned int events) {
    static_cast<Stream*>(stream)->activity(events);
}

void Stream::activity(unsigned int events) noexcept {
    // Recorded before the wake-ups, because await tells success from an ended wait by this bit.
    reported_ |= events;
    unsigned int unwanted = 0;
    if (events & readable) {
        if (readers_.sleepers.empty())
            unwanted |= readable;
        else
            readers_.wakeupAll();
    }
    if (events & writable) {
        if (writers_.sleepers.empty())
            unwanted |= writable;
        else
            writers_.wakeupAll();
    }
    // Level-triggered: interest nobody waits for would be reported in every
    // pass until somebody reads.
    if (unwanted) {
        armed_ &= ~unwanted;
        updateInterest();
    }
}

void Stream::updateInterest() { kel::getRunner()->changeSocket(fd_, this, armed_); }

// The caller must enter with the bit clear in reported_, or an old report would pass for a new
// one. The runner is called only if activity or writeAll had dropped the interest.
int Stream::await(unsigned int bit, Wait& wait) {
    if (!(armed_ & bit)) {
        armed_ |= bit;
        updateInterest();
    }
    wait.on(bit == readable ? readers_ : writers_);
    // Tested before the bit: a readiness report may have come before the close, and the descriptor
    // must not be used any more.
    if (closed_) return badDescriptor();
    return reported_ & bit ? 0 : waitEnded;
}

int Stream::receive(char* into, unsigned int len, Wait& wait) {
    for (;;) {
        if (!(reported_ & readable) && !lastReadFull_)
            if (int ended = await(readable, wait)) return ended;
        // Used up by this read. If it gives EAGAIN, lastReadFull_ turns false as well, so the next
        // round really waits.
        reported_ &= ~readable;
        ssize_t n = ::read(fd_, into, len);
        lastReadFull_ = n > 0 && std::size_t(n) == len;
        if (n >= 0) return static_cast<int>(n);
        if (errno != EAGAIN && errno != EINTR) return -1;
    }
}

int Stream::read(void* buf, unsigned int len, unsigned int ms) noexcept {
    if (closed_) return badDescriptor();
    if (len > INT_MAX) len = INT_MAX;
    // Buffered bytes are returned alone, without topping them up: with 10 buffered and len 100 the
    // result is 10.
    if (begin_ != end_) {
        unsigned int n = std::min(len, end_ - begin_);
        std::memcpy(buf, buffer_.get() + begin_, n);
        begin_ += n;
        // scanned_ counts from begin_, so it shrinks with it: 8 scanned and 3 taken leave 5.
        scanned_ = scanned_ > n ? scanned_ - n : 0;
        return static_cast<int>(n);
    }
    if (atEnd_ || len == 0) return 0;
    Wait wait(ms);
    return receive(static_cast<char*>(buf), len, wait);
}

// Makes room first, so that receive is given at least one byte of space and a result of 0 can only
// mean end of file.
int Stream::fill(Wait& wait) {
    if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (end_ == capacity_ && begin_ > 0) {
        // With capacity 4096, begin_ 4000 and end_ 4096, the 96 pending bytes move to the front
        // and 4000 become free. scanned_ stays right, being relative to begin_.
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == capacity_) grow();
    int n = receive(buffer_.get() + end_, capacity_ - end_, wait);
    if (n > 0) end_ += unsigned(n);
    if (n == 0) atEnd_ = true;
    return n;
}

void Stream::grow() {
    // Doubling a capacity above UINT_MAX / 2 would wrap round to a smaller number.
    unsigned int bigger = capacity_ > UINT_MAX / 2 ? UINT_MAX : capacity_ * 2;
    std::unique_ptr<char[]> moved(new char[bigger]);
    std::memcpy(moved.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    buffer_ = std::move(moved);
    capacity_ = bigger;
}

// The pointer returned holds only until fill moves or replaces the buffer.
const char* Stream::newline() {
    const char* start = buffer_.get() + begin_;
    unsigned int pending = end_ - begin_;
    // hasLine found it already: readLine need not search again.
    if (scanned_ < pending && start[scanned_] == '\n') return start + scanned_;
    // Starts behind the bytes already searched: "GET" leaves scanned_ at 3, and when " /\n"
    // follows, the search begins there and sets it to 5.
    auto* found = static_cast<const char*>(std::memchr(start + scanned_, '\n', pending - scanned_));
    scanned_ = found ? unsigned(found - start) : pending;
    return found;
}

// Leaves begin_ and scanned_ alone; the caller must advance them.
void Stream::take(unsigned int length, std::string& line) {
    // clear and append reuse the string's room without assign's check for
    // a source inside the string itself.
    line.clear();
    line.append(buffer_.get() + begin_, length);
}

int Stream::readLine(std::string& line, unsigned int maxLen, unsigned int ms) noexcept {
    if (closed_) return badDescriptor();
    Wait wait(ms);
    for (;;) {
        if (const char* newline = this->newline()) {
            unsigned int length = scanned_;
            // For "ab\r\n" length is 3 and content 2, and begin_ moves on by 4.
            unsigned int content = length > 0 && newline[-1] == '\r' ? length - 1 : length;
            if (content <= maxLen) take(content, line);
            // A line that is too long is consumed too, so the next call starts at the line after
            // it.
            begin_ += length + 1;
            scanned_ = 0;
            if (content <= maxLen) return 1;
            errno = EMSGSIZE;
            return -1;
        }
        unsigned int pending = end_ - begin_;
        // One byte more than maxLen may still be the "\r" of a "\r\n".
        if (pending > maxLen && (pending - maxLen > 1 || buffer_[end_ - 1] != '\r')) {
            // Drops only what has arrived; later bytes of the same line are read as a new one.
            // With maxLen 10, 11 bytes ending in "\r" are still kept, 12 are not.
            begin_ = end_;
            scanned_ = 0;
            errno = EMSGSIZE;
            return -1;
        }
        if (atEnd_) {
            if (!pending) return 0;
            take(pending, line);
            begin_ = end_;
            scanned_ = 0;
            return 1;
        }
        // At end of file n is 0 and the loop goes round once more, to the atEnd_ branch.
        int n = fill(wait);
        if (n < 0) return n;
    }
}

bool Stream::hasLine() noexcept { return closed_ || atEnd_ || newline(); }

int Stream::writeAll(const void* buf, unsigned int len, unsigned int ms) noexcept {
    if (closed_) return badDescriptor();
    if (!lengthFitsResult(len)) return -1;
    auto* bytes = static_cast<const char*>(buf);
    unsigned int done = 0;
    Wait wait(ms);
    int result = static_cast<int>(len);
    while (done < len) {
        // Resumes behind the accepted part: if 6000 of 10000 bytes went, the next call offers the
        // remaining 4000.
        ssize_t n = ::write(fd_, bytes + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            result = -1;
            break;
        }
        if (n > 0) done += unsigned(n);
        if (done == len) break;
        // The descriptor took what it could: wait for room.
        reported_ &= ~writable;
        // Success needs a fresh report, since the writable bit was cleared just before.
        if (int ended = await(writable, wait)) {
            result = ended;
            break;
        }
    }
    // Writes rarely wait: an idle stream is not woken for room it has.
    if ((armed_ & writable) && !closed_) {
        armed_ &= ~writable;
        updateInterest();
    }
    return result;
}

int Stream::close() noexcept {
    if (closed_) return badDescriptor();
    // closed_ is not set here: closedElsewhere does that, as for an fbclose from outside.
    return fbclose(fd_);
}

void Stream::closedElsewhere(int fd) {
    auto& streamOnFd = looperGlobals.streamOnFd;
    if (fd < 0 || std::size_t(fd) >= streamOnFd.size()) return;
    Stream* stream = streamOnFd[fd];
    if (!stream) return;
    // Emptied so that a new stream may take the same number, which the constructor checks.
    streamOnFd[fd] = nullptr;
    // Must precede the wake-ups, as the woken fibers look at closed_ to return EBADF.
    stream->closed_ = true;
    stream->readers_.wakeupAll();
    stream->writers_.wakeupAll();
}

}  // namespace fiber
