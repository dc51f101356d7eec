// A seeded random workload of blocking I/O on the real host: a few
// non-blocking AF_UNIX socketpairs at once; fibers that read, write and wait
// on them in every way the library offers; a disturber that breaks
// registry waits, interrupts fibers and fires their signals; and a manager
// that finishes connections and opens new ones, which reuse the descriptor
// numbers. Now and then it tears a connection down with fbclose while its
// fibers are in the middle of their calls (also in a readiness callback, so
// that fibers woken in that pass have not run yet), and gives both numbers
// to a new connection at once. Each direction of a connection is a stream
// of numbered messages that its readers check byte by byte, so a fiber of
// an old connection that touched the new one would show.
//
// Checked: the process survives (a failed library check aborts it); every
// stream arrives in order and intact up to where it stopped; every result
// is one the headers promise, -4 only after fbbreak, an interrupt or a time
// limit, and every call in progress when its connection was torn down
// fails with EBADF; the registry's records and the runner's bookkeeping
// (checked before every pass) stay consistent; no readiness report the
// runner makes is lost on the way to its waiter (the disturbances would
// otherwise hide such a loss); and the run ends with every fiber finished
// and the registry empty, well within the loop's limit.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/faults.h"
#include "tests/support/looper_fixture.h"

using fiber::Fiber;
using fiber::FSock;
using fiber::FSync;
using fiber::SocketReadEvent;
using fiber::SocketWriteEvent;
using fiber::Sync;
using testsupport::monotonicMs;

namespace {

using Rng = std::mt19937;

unsigned pick(Rng& rng, unsigned lo, unsigned hi) { return lo + unsigned(rng() % (hi - lo + 1)); }
bool chance(Rng& rng, unsigned percent) { return rng() % 100 < percent; }

std::uint32_t mix(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

// What a timed wait may overrun its limit by, even under emulation.
constexpr long long generousMs = 10000;

// The bytes one direction carries: messages of an 8-byte header (sequence
// number, payload length, tag) and a payload, all derived from the seed, so
// the readers know what must arrive and which message a byte belongs to.
class Stream {
public:
    Stream(std::uint32_t seed, unsigned maxPayload) : seed_(seed), maxPayload_(maxPayload) {}

    unsigned char at(std::size_t pos) {
        cover(pos + 1);
        return bytes_[pos];
    }
    void copy(std::size_t from, std::size_t n, unsigned char* out) {
        cover(from + n);
        std::memcpy(out, bytes_.data() + from, n);
    }
    // The sequence number of the message that holds the byte at pos.
    std::size_t messageAt(std::size_t pos) {
        cover(pos + 1);
        return std::size_t(std::upper_bound(ends_.begin(), ends_.end(), pos) - ends_.begin());
    }
    std::size_t restOfMessage(std::size_t pos) { return ends_[messageAt(pos)] - pos; }

private:
    void cover(std::size_t end) {
        while (bytes_.size() < end) {
            std::uint32_t seq = std::uint32_t(ends_.size());
            std::uint32_t x = mix(seed_ ^ (seq * 0x9e3779b9u)) | 1;
            unsigned len = 1 + x % maxPayload_;
            const unsigned char header[8] = {
                (unsigned char)seq,         (unsigned char)(seq >> 8),  (unsigned char)(seq >> 16),
                (unsigned char)(seq >> 24), (unsigned char)len,         (unsigned char)(len >> 8),
                (unsigned char)seed_,       (unsigned char)(seed_ >> 8)};
            bytes_.insert(bytes_.end(), header, header + 8);
            for (unsigned i = 0; i < len; ++i) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                bytes_.push_back((unsigned char)(x >> 24));
            }
            ends_.push_back(bytes_.size());
        }
    }

    std::uint32_t seed_;
    unsigned maxPayload_;
    std::vector<unsigned char> bytes_;
    std::vector<std::size_t> ends_;  // where each message ends
};

// One direction of a connection: a writer on `from`, one or two readers on `to`.
struct Direction {
    int from = -1, to = -1;
    Stream stream;
    int readers = 1;           // with two, readers use single transfers only
    std::size_t sent = 0;      // bytes the writer knows have gone
    std::size_t inFlight = 0;  // bytes of the writer's call in progress
    std::size_t slack = 0;     // bytes of a cut fbwriteall: any number of them went
    bool closed = false;       // the writer has shut its side down
    std::size_t got = 0;       // bytes the readers have taken, all compared
    int ended = 0;             // readers that saw the end of the stream
    bool corrupt = false;      // a mismatch was reported: comparing stopped

    Direction(std::uint32_t seed, unsigned maxPayload) : stream(seed, maxPayload) {}
};

struct Connection;

// A runner registration of the manager's that tears its connection down
// from inside the callback phase of the pass that reports the descriptor.
struct Trigger {
    class IoModelTest* test = nullptr;
    Connection* conn = nullptr;
    int fd = -1;  // -1: not armed
};

struct Connection {
    int slot, generation;
    int a = -1, b = -1;
    Direction dirs[2];   // a to b, b to a
    fiber::Signal poke;  // fired by the writers and the disturber
    int running = 0;     // its fibers still running
    unsigned steps = 0;  // operations its fibers began
    unsigned lifetime;   // steps after which it finishes
    bool torn = false;   // closed with fbclose under its fibers; numbers reused
    Trigger trigger;

    Connection(int slot, int generation, std::uint32_t seed, unsigned maxPayload, unsigned lifetime)
        : slot(slot),
          generation(generation), dirs{{mix(seed + 1), maxPayload}, {mix(seed + 2), maxPayload}},
          lifetime(lifetime) {}
};

// A fiber of a connection, as the disturber and the checks see it.
struct Actor {
    std::string name;
    Connection* conn;
    Rng rng;
    Fiber* fiber = nullptr;  // set by the fiber itself when it starts
    bool alive = true;
    unsigned hits = 0;  // interrupts sent to it that can end a wait
    const char* doing = "starting";
    unsigned eventMask = 0;  // the mask of the SocketEvent it may wait on
};

// A registration of the test's own on a descriptor somebody waits for:
// either a registry record's slot holders or a fiber on a SocketEvent.
struct Probe {
    class IoModelTest* test;
    int fd;
    unsigned mask;
    const FSync* read = nullptr;  // the record's slot holders when the probe was placed
    const FSync* write = nullptr;
    const Actor* actor = nullptr;  // or the fiber and what it waited on then
    const Sync* event = nullptr;
};

// The SocketEvent that f waits on, alone or as a member of a composite.
const fiber::SocketEvent* awaitedSocketEvent(const Fiber& f) {
    if (auto* ev = dynamic_cast<const fiber::SocketEvent*>(f.event)) return ev;
    if (auto* any = dynamic_cast<const fiber::SyncOr*>(f.event))
        for (Sync* member : any->syncs)
            if (auto* ev = dynamic_cast<const fiber::SocketEvent*>(member)) return ev;
    return nullptr;
}

// What may have disturbed one call: interrupts sent to the fiber during it,
// one pending when it began, or fbbreak of its descriptor.
struct Window {
    const Actor* me;
    unsigned hits;
    bool pending;
    int fd;
    unsigned breaks;
    const std::vector<unsigned>* breakCounts;

    bool interrupted() const { return pending || me->hits != hits; }
    bool broken() const { return fd >= 0 && (*breakCounts)[std::size_t(fd)] != breaks; }
    bool disturbed() const { return interrupted() || broken(); }
};

// Failure reports format messages on the fiber's stack: room for them.
void startRoomy(std::function<void()> body) {
    (new testsupport::FnFiber(std::move(body), 256 * 1024))->start();
}

class IoModelTest : public testsupport::LooperTest, public testing::WithParamInterface<unsigned> {
protected:
    unsigned seed = GetParam();
    Rng rng{mix(GetParam())};                  // the manager's choices
    Rng chaos{mix(GetParam() ^ 0x5bd1e995u)};  // the disturber's
    int slotCount = int(pick(rng, 2, 4));
    unsigned budget = pick(rng, 6000, 9000);  // steps of all connections together
    unsigned steps = 0;
    std::deque<Actor> actors;
    std::deque<std::unique_ptr<Connection>> connections;
    std::vector<Connection*> slots;
    std::vector<unsigned> breaks =
        std::vector<unsigned>(1024);  // fbbreak and fbclose calls per number
    std::vector<Connection*> torn;    // torn down, fibers maybe still running
    struct Reopened {
        int slot, generation, a, b;
    };
    std::vector<Reopened> reopened;  // new connections on torn-down numbers, no fibers yet
    unsigned closedCalls = 0;        // calls ended by fbclose of their connection
    // Under injected faults the single system call of a timed transfer may
    // fail with EINTR or EAGAIN, as the headers allow; without them such a
    // result means the call was made before the descriptor was ready.
    const bool refusals = testsupport::faultShimLoaded();
    bool abandon = false;  // the run overran: everybody leaves
    bool over = false;     // no connection left: the disturber stops
    bool disturberDone = false;
    int failures = 0;
    std::size_t bytesMoved = 0;

    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);  // a broken stream should fail a check, not end the run
        ASSERT_TRUE(FSock::fsocks.empty()) << "records left by an earlier test";
        looper.addBeforeSleep(this,
                              [](void* self) { static_cast<IoModelTest*>(self)->placeProbes(); });
    }

    void fail(const std::string& who, const std::string& what) {
        if (++failures <= 10) ADD_FAILURE() << "seed " << seed << ", " << who << ": " << what;
    }
    void fail(const Actor& me, const std::string& what) {
        fail(me.name, what + " (" + me.doing + ")");
    }

    bool finishing(const Connection& c) const {
        return abandon || c.torn || steps >= budget || c.steps >= c.lifetime;
    }
    void step(Connection& c) {
        ++steps;
        ++c.steps;
    }

    Window window(const Actor& me, int fd) const {
        return {&me,
                me.hits,
                (me.fiber->pendingInterrupts & me.fiber->interruptMask) != 0,
                fd,
                fd >= 0 ? breaks[std::size_t(fd)] : 0,
                &breaks};
    }

    // --- Results ---------------------------------------------------------

    // Once its connection is torn down, a call can only end with EBADF: it
    // was in progress, and its fiber stops before it makes another.
    bool endedByClose(const Actor& me, int n, int error) {
        if (!me.conn->torn) {
            if (n == -1 && error == EBADF) fail(me, "EBADF on an open connection");
            return false;
        }
        ++closedCalls;
        if (n != -1 || error != EBADF) fail(me, "result " + std::to_string(n) + " after fbclose");
        return true;
    }

    void expectDisturbed(const Actor& me, const Window& w) {
        if (!w.disturbed()) fail(me, "-4 without fbbreak or an interrupt");
    }
    void unexpected(const Actor& me, int n, int error, std::size_t len) {
        fail(me, "result " + std::to_string(n) + " for " + std::to_string(len) + " bytes" +
                     (n == -1 ? std::string(", errno ") + std::strerror(error) : ""));
    }
    void expectPrompt(const Actor& me, long long start, unsigned ms) {
        if (monotonicMs() - start > ms + generousMs)
            fail(me, "a timed wait overran its limit by far");
    }

    // n bytes arrived in d at p: no more than was written, equal to the stream.
    void take(const Actor& me, Direction& d, const unsigned char* p, std::size_t n) {
        if (d.got + n > d.sent + d.slack + d.inFlight)
            fail(me, "read " + std::to_string(d.got + n) + " bytes of a stream that has " +
                         std::to_string(d.sent + d.slack + d.inFlight));
        for (std::size_t i = 0; i < n && !d.corrupt; ++i) {
            if (p[i] == d.stream.at(d.got + i)) continue;
            d.corrupt = true;
            fail(me, "byte " + std::to_string(d.got + i) + " (message " +
                         std::to_string(d.stream.messageAt(d.got + i)) +
                         ") differs from what was sent");
        }
        d.got += n;
        bytesMoved += n;
    }
    void atEnd(const Actor& me, Direction& d) {
        ++d.ended;
        if (!d.closed) fail(me, "end of file before the writer shut down");
        if (d.got < d.sent || d.got > d.sent + d.slack)
            fail(me, "end of file after " + std::to_string(d.got) + " bytes, " +
                         std::to_string(d.sent) + " were written" +
                         (d.slack ? " and a cut write of " + std::to_string(d.slack) : ""));
    }

    // After a wait that returned `fired`: a registry member has left its
    // slot; one that did not fire was withdrawn (broken); one that fired
    // broken was broken by fbbreak.
    void checkMember(const Actor& me, FSync& m, const Sync* fired, const Window& w) {
        if (m.up || m.s->onRead == &m || m.s->onWrite == &m)
            fail(me, "a wait object kept its slot");
        if (fired != &m && !m.broken) fail(me, "a member that did not fire is not marked broken");
        if (fired == &m && m.broken && !w.broken())
            fail(me, "a member fired broken without fbbreak");
    }
    void expectAmong(const Actor& me, const Sync* fired,
                     std::initializer_list<const Sync*> allowed) {
        if (std::find(allowed.begin(), allowed.end(), fired) == allowed.end())
            fail(me, "the wait returned an object it was not given");
    }
    // A timed composite wait on a registry object of fd and the connection's
    // signal; Ready is SocketReadEvent or SocketWriteEvent.
    template <class Ready>
    void waitReadyOrPoked(Actor& me, Connection& c, int fd, const char* doing) {
        unsigned ms = pick(me.rng, 1, 30);
        Ready ready(fd);
        Window w = window(me, fd);
        me.doing = doing;
        Sync* fired = fiber::waitFor(&ready, &c.poke, ms);
        expectAmong(me, fired, {&ready, &c.poke, nullptr});
        checkMember(me, ready, fired, w);
    }

    // --- Readers -----------------------------------------------------------

    // Mostly a few bytes or a few hundred: reads that split messages.
    static unsigned readLength(Actor& me, const std::vector<unsigned char>& buf) {
        return chance(me.rng, 30) ? pick(me.rng, 1, 8) : pick(me.rng, 1, unsigned(buf.size()));
    }

    // Each returns true once the reader saw the end of the stream.
    bool readOnce(Actor& me, Direction& d, std::vector<unsigned char>& buf) {
        unsigned len = readLength(me, buf);
        Window w = window(me, d.to);
        me.doing = "fbread";
        int n = fiber::fbread(d.to, buf.data(), len);
        int error = errno;
        if (endedByClose(me, n, error)) return true;
        if (n > 0 && unsigned(n) <= len) {
            take(me, d, buf.data(), std::size_t(n));
        } else if (n == 0) {
            atEnd(me, d);
            return true;
        } else if (n == -4) {
            expectDisturbed(me, w);
        } else {
            unexpected(me, n, error, len);
        }
        return false;
    }

    // The buffer starts as the complement of what should arrive, so after a
    // cut call the bytes that did arrive can still be told from the rest.
    bool readAll(Actor& me, Direction& d, std::vector<unsigned char>& buf) {
        unsigned len = pick(me.rng, 1, 300);
        std::size_t at = d.got;
        for (unsigned i = 0; i < len; ++i) buf[i] = (unsigned char)~d.stream.at(at + i);
        Window w = window(me, d.to);
        me.doing = "fbreadall";
        int n = fiber::fbreadall(d.to, buf.data(), len);
        int error = errno;
        if (endedByClose(me, n, error)) return true;
        std::size_t arrived = 0;
        if (n == -4) {
            expectDisturbed(me, w);
            while (arrived < len && buf[arrived] == d.stream.at(at + arrived)) ++arrived;
        } else if (n >= 0 && unsigned(n) <= len) {
            arrived = std::size_t(n);
        } else {
            unexpected(me, n, error, len);
            return false;
        }
        take(me, d, buf.data(), arrived);
        for (std::size_t i = arrived; i < len && !d.corrupt; ++i)
            if (buf[i] != (unsigned char)~d.stream.at(at + i)) {
                fail(me, "bytes stored beyond those counted");
                break;
            }
        // Fewer bytes than asked for only at the end of the stream.
        if (n < 0 || unsigned(n) == len) return false;
        atEnd(me, d);
        return true;
    }

    bool readTimed(Actor& me, Direction& d, std::vector<unsigned char>& buf) {
        unsigned len = readLength(me, buf);
        unsigned ms = pick(me.rng, 1, 30);
        Window w = window(me, d.to);
        long long start = monotonicMs();
        me.doing = "fiber::read";
        int n = fiber::read(d.to, buf.data(), len, ms);
        int error = errno;
        expectPrompt(me, start, ms);
        if (endedByClose(me, n, error)) return true;
        if (n > 0 && unsigned(n) <= len) {
            take(me, d, buf.data(), std::size_t(n));
        } else if (n == 0) {
            atEnd(me, d);
            return true;
        } else if (n == -1 && error == EAGAIN) {
            // After an interrupt the read is made at once; a second reader
            // may have taken what the readiness report announced.
            if (!w.interrupted() && d.readers == 1 && !refusals) unexpected(me, n, error, len);
        } else if (n != -4 && !(n == -1 && error == EINTR && refusals)) {
            unexpected(me, n, error, len);
        }
        return false;
    }

    void reader(Actor& me, Direction& d) {
        Connection& c = *me.conn;
        me.eventMask = 1;  // fiber::read's
        std::vector<unsigned char> buf(700);
        for (bool end = false; !end && !abandon && !c.torn;) {
            step(c);
            switch (pick(me.rng, 0, 9)) {
            case 0:
            case 1:
            case 2: end = readOnce(me, d, buf); break;
            case 3:
            case 4: end = d.readers == 1 ? readAll(me, d, buf) : readOnce(me, d, buf); break;
            case 5:
            case 6: end = readTimed(me, d, buf); break;
            case 7:
                waitReadyOrPoked<SocketReadEvent>(me, c, d.to,
                                                  "waitFor(SocketReadEvent, Signal, ms)");
                end = c.torn || readOnce(me, d, buf);
                break;
            default: me.doing = "msleep"; fiber::msleep(pick(me.rng, 0, 4));
            }
        }
    }

    // --- Writers -----------------------------------------------------------

    std::vector<unsigned char> nextChunk(Actor& me, Direction& d) {
        // Now and then more than a small send buffer takes at once.
        std::size_t len = chance(me.rng, 60)   ? d.stream.restOfMessage(d.sent)
                          : chance(me.rng, 85) ? pick(me.rng, 1, 1300)
                                               : pick(me.rng, 1300, 12000);
        std::vector<unsigned char> buf(len);
        d.stream.copy(d.sent, len, buf.data());
        d.inFlight = len;
        return buf;
    }

    // False when the call was cut and the stream can go no further.
    bool writeAll(Actor& me, Direction& d) {
        if (chance(me.rng, 3)) {
            me.doing = "fbwriteall of nothing";
            unsigned char none = 0;
            int n = fiber::fbwriteall(d.from, &none, 0);
            if (n != 0) unexpected(me, n, errno, 0);
            return true;
        }
        std::vector<unsigned char> buf = nextChunk(me, d);
        Window w = window(me, d.from);
        me.doing = "fbwriteall";
        int n = fiber::fbwriteall(d.from, buf.data(), unsigned(buf.size()));
        int error = errno;
        d.inFlight = 0;
        if (endedByClose(me, n, error)) return false;
        if (n == int(buf.size())) {
            d.sent += buf.size();
            return true;
        }
        if (n == -4) {
            expectDisturbed(me, w);
            d.slack = buf.size();
        } else {
            unexpected(me, n, error, buf.size());
        }
        return false;
    }

    void writeOnce(Actor& me, Direction& d) {
        std::vector<unsigned char> buf = nextChunk(me, d);
        Window w = window(me, d.from);
        me.doing = "fbwrite";
        int n = fiber::fbwrite(d.from, buf.data(), unsigned(buf.size()));
        int error = errno;
        d.inFlight = 0;
        if (endedByClose(me, n, error)) return;
        if (n >= 0 && std::size_t(n) <= buf.size())
            d.sent += std::size_t(n);
        else if (n == -4)
            expectDisturbed(me, w);
        else
            unexpected(me, n, error, buf.size());
    }

    void writeTimed(Actor& me, Direction& d) {
        std::vector<unsigned char> buf = nextChunk(me, d);
        unsigned ms = pick(me.rng, 1, 30);
        Window w = window(me, d.from);
        long long start = monotonicMs();
        me.doing = "fiber::write";
        int n = fiber::write(d.from, buf.data(), unsigned(buf.size()), ms);
        int error = errno;
        d.inFlight = 0;
        expectPrompt(me, start, ms);
        if (endedByClose(me, n, error)) return;
        // After an interrupt the write is made at once, writable or not.
        if (n >= 0 && std::size_t(n) <= buf.size())
            d.sent += std::size_t(n);
        else if (n != -4 && !(n == -1 && error == EAGAIN && (w.interrupted() || refusals)) &&
                 !(n == -1 && error == EINTR && refusals))
            unexpected(me, n, error, buf.size());
    }

    void writer(Actor& me, Direction& d) {
        Connection& c = *me.conn;
        me.eventMask = 4;  // fiber::write's
        for (bool going = true; going && !finishing(c);) {
            step(c);
            switch (pick(me.rng, 0, 9)) {
            case 0:
            case 1:
            case 2: going = writeAll(me, d); break;
            case 3:
            case 4: writeOnce(me, d); break;
            case 5:
            case 6: writeTimed(me, d); break;
            case 7:
                waitReadyOrPoked<SocketWriteEvent>(me, c, d.from,
                                                   "waitFor(SocketWriteEvent, Signal, ms)");
                if (!c.torn) writeOnce(me, d);
                break;
            default: me.doing = "msleep"; fiber::msleep(pick(me.rng, 0, 4));
            }
            if (chance(me.rng, 30)) c.poke.wakeupAll();
        }
        if (c.torn) return;  // its numbers belong to another connection now
        d.closed = true;
        shutdown(d.from, SHUT_WR);
    }

    // --- Waiters: composite and timed waits that move no data ---------------

    void waitReadWrite(Actor& me, int x, int y, unsigned ms, bool ownTimer) {
        SocketReadEvent r(x);
        SocketWriteEvent wr(y);
        Window wx = window(me, x), wy = window(me, y);
        Sync* fired;
        if (ownTimer) {
            // The timer as a third member: null now means an interrupt, and only that.
            fiber::TimerEvent limit;
            limit.resetTimer(ms);
            me.doing = "waitFor(SocketReadEvent, SocketWriteEvent, TimerEvent)";
            fired = fiber::waitFor(&r, &wr, &limit);
            expectAmong(me, fired, {&r, &wr, &limit, nullptr});
            if (!fired && !wx.interrupted()) fail(me, "null without an interrupt");
            if (fired == &limit && limit.timer) fail(me, "an expired timer is still armed");
        } else {
            me.doing = "waitFor(SocketReadEvent, SocketWriteEvent, ms)";
            fired = fiber::waitFor(&r, &wr, ms);
            expectAmong(me, fired, {&r, &wr, nullptr});
        }
        checkMember(me, r, fired, wx);
        checkMember(me, wr, fired, wy);
    }

    void waiter(Actor& me) {
        Connection& c = *me.conn;
        // Waited on again and again, and bound to the records all along.
        SocketReadEvent keptRead(c.a);
        SocketWriteEvent keptWrite(c.b);
        while (!finishing(c)) {
            step(c);
            int x = chance(me.rng, 50) ? c.a : c.b;
            int y = chance(me.rng, 50) ? c.a : c.b;
            unsigned ms = pick(me.rng, 1, 30);
            long long start = monotonicMs();
            switch (pick(me.rng, 0, 8)) {
            case 0:
            case 1: waitReadWrite(me, x, y, ms, false); break;
            case 2: waitReadWrite(me, x, y, ms, true); break;
            case 3: {
                SocketReadEvent r(x);
                Window w = window(me, x);
                me.doing = "waitFor(SocketReadEvent, Signal, ms)";
                Sync* fired = fiber::waitFor(&r, &c.poke, ms);
                expectAmong(me, fired, {&r, &c.poke, nullptr});
                checkMember(me, r, fired, w);
                break;
            }
            case 4: {
                me.doing = "waitFor(Signal, same Signal, ms)";
                Sync* fired = fiber::waitFor(&c.poke, &c.poke, ms);
                expectAmong(me, fired, {&c.poke, nullptr});
                break;
            }
            case 5: {
                static const unsigned masks[] = {1, 4, 5};
                me.eventMask = masks[pick(me.rng, 0, 2)];
                fiber::SocketEvent ev(x, me.eventMask);
                bool twice = chance(me.rng, 50);
                me.doing = twice ? "waitFor(SocketEvent, same SocketEvent, ms)"
                                 : "waitFor(SocketEvent, ms)";
                Sync* fired = twice ? fiber::waitFor(&ev, &ev, ms) : fiber::waitFor(&ev, ms);
                expectAmong(me, fired, {&ev, nullptr});
                break;
            }
            case 6: {
                FSync& kept = chance(me.rng, 50) ? static_cast<FSync&>(keptRead) : keptWrite;
                Window w = window(me, kept.s->fd);
                me.doing = "waitFor(kept registry object, ms)";
                Sync* fired = fiber::waitFor(&kept, ms);
                expectAmong(me, fired, {&kept, nullptr});
                // An interrupt also ends this wait with the object itself.
                if (kept.up || kept.s->onRead == &kept || kept.s->onWrite == &kept)
                    fail(me, "a wait object kept its slot");
                if (!fired && !kept.broken) fail(me, "a timed-out member is not marked broken");
                if (fired == &kept && kept.broken && !w.disturbed())
                    fail(me, "a wait ended broken without fbbreak or an interrupt");
                break;
            }
            default: me.doing = "msleep"; fiber::msleep(ms);
            }
            expectPrompt(me, start, ms);
        }
    }

    // --- The disturber -----------------------------------------------------

    Actor* randomActor(Connection& c) {
        std::vector<Actor*> live;
        for (Actor& a : actors)
            if (a.alive && a.conn == &c && a.fiber) live.push_back(&a);
        return live.empty() ? nullptr : live[pick(chaos, 0, unsigned(live.size() - 1))];
    }

    void disturber() {
        while (!over) {
            fiber::msleep(pick(chaos, 1, 8));
            checkRegistry();
            std::vector<Connection*> live;
            for (Connection* c : slots)
                if (c) live.push_back(c);
            if (live.empty()) continue;
            Connection& c = *live[pick(chaos, 0, unsigned(live.size() - 1))];
            unsigned what = pick(chaos, 0, 19);
            if (what < 7) {
                int fd = chance(chaos, 50) ? c.a : c.b;
                ++breaks[std::size_t(fd)];
                fiber::fbbreak(fd);
            } else if (what == 7) {
                int fd = int(pick(chaos, 0, 63));  // often nobody's, sometimes a live one
                ++breaks[std::size_t(fd)];
                fiber::fbbreak(fd);
            } else if (what < 16) {
                Actor* a = randomActor(c);
                if (!a) continue;
                if (what < 13) {
                    // Bit 4 is outside every stack fiber's mask: it must change nothing.
                    unsigned bits = pick(chaos, 1, 4);
                    if (bits & a->fiber->interruptMask) ++a->hits;
                    a->fiber->interrupt(bits);
                } else {
                    if (a->fiber->event) ++a->hits;  // without a wait it does nothing
                    a->fiber->interrupt();
                }
            } else {
                c.poke.wakeupAll();
            }
        }
        disturberDone = true;
    }

    // Every record under its own number, with references, slot holders
    // that know they hold them, and a mask and a registration that match its
    // slots; records only for open connections.
    void checkRegistry() {
        for (const auto& entry : FSock::fsocks) {
            const FSock* r = entry.second;
            unsigned int held = (r->onRead ? 1u : 0u) | (r->onWrite ? 4u : 0u);
            bool sound = r->fd == entry.first && r->refs >= 1 &&
                         (!r->onRead || (r->onRead->up && r->onRead->s == r)) &&
                         (!r->onWrite || (r->onWrite->up && r->onWrite->s == r)) &&
                         r->mask() == held && kel::getRunner()->socketMask(r->fd, r) == held;
            bool open = std::any_of(slots.begin(), slots.end(), [&](Connection* c) {
                return c && (c->a == r->fd || c->b == r->fd);
            });
            std::string record = "record of " + std::to_string(r->fd);
            if (!sound) fail("registry", record + " is inconsistent");
            if (!open) fail("registry", record + " outlived its connection");
        }
    }

    // --- Probes: lost readiness reports --------------------------------------
    //
    // Just before the runner waits, every descriptor somebody waits for gets
    // a registration of ours. Being the newest of its descriptor, it is
    // reported after the waiters' own, and no fiber runs in between: a
    // waiter still asleep when our report comes was not woken by its own.

    std::deque<Probe> probes;

    void placeProbes() {
        kel::ThinRunner* runner = kel::getRunner();
        for (Probe& p : probes) runner->removeSocket(p.fd, &p);
        probes.clear();
        for (const auto& entry : FSock::fsocks) {
            const FSock* r = entry.second;
            if (r->mask()) probes.push_back({this, r->fd, r->mask(), r->onRead, r->onWrite});
        }
        for (const Actor& a : actors) {
            if (!a.alive || !a.fiber) continue;
            if (const fiber::SocketEvent* ev = awaitedSocketEvent(*a.fiber))
                probes.push_back({this, ev->fd, a.eventMask, nullptr, nullptr, &a, a.fiber->event});
        }
        for (Probe& p : probes)
            runner->addSocket(
                p.fd, &p,
                [](void* probe, int, unsigned events) {
                    static_cast<Probe*>(probe)->test->checkProbe(*static_cast<Probe*>(probe),
                                                                 events);
                },
                p.mask);
    }

    void checkProbe(const Probe& p, unsigned events) {
        std::string fd = std::to_string(p.fd);
        if (p.actor) {
            if ((events & p.mask) && p.actor->fiber->event == p.event)
                fail(*p.actor, "descriptor " + fd + " was reported ready, its event slept on");
            return;
        }
        auto found = FSock::fsocks.find(p.fd);
        if (found == FSock::fsocks.end()) return;
        if ((events & 1) && p.read && found->second->onRead == p.read)
            fail("registry", "descriptor " + fd + " was reported readable, its reader slept on");
        if ((events & 4) && p.write && found->second->onWrite == p.write)
            fail("registry", "descriptor " + fd + " was reported writable, its writer slept on");
    }

    // Before the descriptors close: a registration left on a closed number
    // would hide that number's reuse from the runner.
    void dropProbes(const Connection& c) {
        for (Probe& p : probes)
            if (p.fd == c.a || p.fd == c.b) {
                kel::getRunner()->removeSocket(p.fd, &p);
                p.fd = -1;  // removing it again is ignored
            }
    }

    // --- The manager ---------------------------------------------------------

    void spawn(Connection& c, const std::string& role, std::function<void(Actor&)> body) {
        // A generator of its own: other fibers' timing does not shift its choices.
        std::uint32_t s = mix(seed * 7919u + unsigned(c.slot) * 131u + unsigned(c.generation));
        for (char ch : role) s = mix(s ^ (unsigned char)ch);
        std::string name = "connection " + std::to_string(c.slot) + "." +
                           std::to_string(c.generation) + " " + role;
        actors.push_back(Actor{name, &c, Rng(s)});
        Actor& me = actors.back();
        ++c.running;
        startRoomy([&me, body] {
            me.fiber = Fiber::current;
            body(me);
            me.alive = false;
            --me.conn->running;
        });
    }

    bool open(int slot, int generation) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
            fail("manager", std::string("socketpair: ") + std::strerror(errno));
            return false;
        }
        if (std::max(fds[0], fds[1]) >= int(breaks.size())) {
            fail("manager", "descriptor numbers beyond the break counters");
            close(fds[0]);
            close(fds[1]);
            return false;
        }
        begin(slot, generation, fds[0], fds[1]);
        return true;
    }

    // A connected pair on the free numbers a and b, as accept hands the next
    // client the number just freed. The pair is made elsewhere first: its
    // own numbers may be a or b.
    bool pairOn(int a, int b) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
            fail("manager", std::string("socketpair: ") + std::strerror(errno));
            return false;
        }
        int away[2];
        for (int i = 0; i < 2; ++i) {
            away[i] = fcntl(fds[i], F_DUPFD_CLOEXEC, int(breaks.size()) - 100);
            close(fds[i]);
        }
        bool placed = away[0] >= 0 && away[1] >= 0 && dup3(away[0], a, O_CLOEXEC) == a &&
                      dup3(away[1], b, O_CLOEXEC) == b;
        for (int fd : away)
            if (fd >= 0) close(fd);
        if (!placed) fail("manager", std::string("placing a new pair: ") + std::strerror(errno));
        return placed;
    }

    void begin(int slot, int generation, int a, int b) {
        std::uint32_t streams = mix(seed * 31u + unsigned(slot) * 7u + unsigned(generation));
        unsigned maxPayload = pick(rng, 16, 600), lifetime = pick(rng, 30, 300);
        connections.push_back(
            std::make_unique<Connection>(slot, generation, streams, maxPayload, lifetime));
        Connection& c = *connections.back();
        slots[std::size_t(slot)] = &c;
        c.a = a;
        c.b = b;
        testsupport::injectFaults(c.a);
        testsupport::injectFaults(c.b);
        if (chance(rng, 40)) {
            // Small buffers: partial writes and writers that wait.
            int small = int(pick(rng, 1024, 8192));
            setsockopt(c.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            setsockopt(c.b, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        }
        for (int i = 0; i < 2; ++i) {
            Direction& d = c.dirs[i];
            d.from = i == 0 ? c.a : c.b;
            d.to = i == 0 ? c.b : c.a;
            d.readers = chance(rng, 30) ? 2 : 1;
            std::string dir = i == 0 ? "a>b " : "b>a ";
            spawn(c, dir + "writer", [this, &d](Actor& me) { writer(me, d); });
            for (int r = 0; r < d.readers; ++r)
                spawn(c, dir + "reader " + std::to_string(r),
                      [this, &d](Actor& me) { reader(me, d); });
        }
        for (unsigned w = pick(rng, 0, 2); w > 0; --w)
            spawn(c, "waiter " + std::to_string(w), [this](Actor& me) { waiter(me); });
    }

    // Closes a live connection with fbclose under its fibers, whatever they
    // are doing, and gives both numbers to a new connection at once; the
    // manager starts the new one's fibers. Also called in a readiness
    // callback, where it must not switch fibers.
    void tearDown(Connection& c) {
        c.torn = true;
        slots[std::size_t(c.slot)] = nullptr;
        torn.push_back(&c);
        dropProbes(c);
        c.trigger.fd = -1;  // fbclose removes its registration with all others
        for (int fd : {c.a, c.b}) {
            ++breaks[std::size_t(fd)];
            if (fiber::fbclose(fd) != 0)
                fail("manager", std::string("fbclose: ") + std::strerror(errno));
        }
        if (pairOn(c.a, c.b)) reopened.push_back({c.slot, c.generation + 1, c.a, c.b});
    }

    // Tears c down from the callback phase of the pass that next reports one
    // of its descriptors: fibers woken by that report have not run yet.
    void arm(Connection& c) {
        c.trigger = {this, &c, chance(rng, 50) ? c.a : c.b};
        kel::getRunner()->addSocket(
            c.trigger.fd, &c.trigger,
            [](void* t, int, unsigned) {
                auto* trigger = static_cast<Trigger*>(t);
                if (trigger->fd >= 0) trigger->test->tearDown(*trigger->conn);
            },
            5);
    }

    // All its fibers are done: the streams ended, the records went, the
    // descriptors close (in either order) and their numbers become free.
    void retire(Connection& c) {
        dropProbes(c);
        if (c.trigger.fd >= 0) kel::getRunner()->removeSocket(c.trigger.fd, &c.trigger);
        c.trigger.fd = -1;
        for (Direction& d : c.dirs)
            if (!abandon && d.ended != d.readers)
                fail("manager", "a reader left before the end of its stream");
        for (int fd : {c.a, c.b})
            if (FSock::fsocks.count(fd))
                fail("manager", "a record outlived every wait object of its descriptor");
        bool swap = chance(rng, 50);
        for (int fd : {swap ? c.b : c.a, swap ? c.a : c.b}) {
            if (!chance(rng, 50))
                close(fd);
            else if (fiber::fbclose(fd) != 0)
                fail("manager", std::string("fbclose: ") + std::strerror(errno));
        }
    }

    // Ends every wait so that an overrunning run can still report and finish.
    void rescue() {
        for (Actor& a : actors)
            if (a.alive && a.fiber) {
                a.fiber->interrupt();
                a.fiber->interrupt(1);
            }
        for (Connection* c : slots)
            if (c) fiber::fbbreak(c->a), fiber::fbbreak(c->b);
    }

    void manager(long long limitMs) {
        slots.assign(std::size_t(slotCount), nullptr);
        long long start = monotonicMs();
        for (int s = 0; s < slotCount; ++s) open(s, 0);
        for (;;) {
            fiber::msleep(5);
            if (!abandon && monotonicMs() - start > limitMs / 2) {
                abandon = true;
                std::string stuck;
                for (const Actor& a : actors)
                    if (a.alive) stuck += "\n  " + a.name + ": " + a.doing;
                fail("manager", "the run overran; still running:" + stuck);
            }
            if (abandon) rescue();
            // Starting fibers yields, and a readiness callback may tear down
            // and reopen more meanwhile: those wait for the next round.
            std::vector<Reopened> starting;
            starting.swap(reopened);
            for (const Reopened& r : starting) {
                if (!abandon && steps < budget) {
                    begin(r.slot, r.generation, r.a, r.b);
                } else {
                    close(r.a);
                    close(r.b);
                }
            }
            bool any = false;
            for (Connection*& c : slots) {
                if (c && c->running == 0) {
                    int slot = c->slot, generation = c->generation;
                    retire(*c);
                    c = nullptr;
                    if (!abandon && steps < budget) open(slot, generation + 1);  // refills c
                } else if (c && !abandon && c->steps >= 10) {
                    if (chance(rng, 1))
                        tearDown(*c);  // empties c
                    else if (c->trigger.fd < 0 && chance(rng, 1))
                        arm(*c);
                }
                any |= c != nullptr;
            }
            for (const Connection* t : torn) any |= t->running > 0;
            if (!any || monotonicMs() - start > limitMs * 3 / 4) break;
        }
        for (const Reopened& r : reopened) {
            close(r.a);
            close(r.b);
        }
        over = true;
        while (!disturberDone) fiber::msleep(5);
    }
};

TEST_P(IoModelTest, RandomWorkloadKeepsStreamsIntactAndEnds) {
    constexpr long long limitMs = FIBERLOOP_IO_LOOP_LIMIT_MS;
    // At the start of every pass: after the last one's delivery, timers and messages.
    kel::ThinRunner& base = looper;
    base.addBeforeSleep(
        &base, [](void* runner) { static_cast<kel::ThinRunner*>(runner)->checkInvariants(); });
    startRoomy([this] { disturber(); });
    startRoomy([this] {
        manager(limitMs);
        looper.shutdown();
    });
    EXPECT_TRUE(runLoop(unsigned(limitMs))) << "the loop's limit passed";
    EXPECT_EQ(failures, 0);
    for (const Actor& a : actors) EXPECT_FALSE(a.alive) << a.name << " still running: " << a.doing;
    EXPECT_TRUE(FSock::fsocks.empty()) << "registry records outlived the run";
    EXPECT_GT(bytesMoved, 0u);
    EXPECT_GT(closedCalls, 0u) << "no call was ended by fbclose";
}

INSTANTIATE_TEST_SUITE_P(Seeds, IoModelTest, testing::Values(1u, 2u, 3u, 4u, 5u));

}  // namespace
