#pragma once
// A table of every live fiber and what it waits on, for a person looking
// into a running or hung process. Writing one never switches fibers and
// allocates nothing, so it is safe from any fiber, a host callback or a
// message handler, and on the way to a fatal abort.
#include <cstddef>

#include "fiber/describe.h"
#include "fiber/dump_line.h"
#include "fiber/fiber.h"

namespace fiber {

enum class FiberState {
    running,   // Fiber::current
    runnable,  // on the ring, waiting for its turn
    waiting,   // on a wait object (Fiber::event)
    idle,      // off the ring and not waiting: not started yet, or unscheduled
    finished,  // run has returned; not destroyed yet
};

FiberState stateOf(const Fiber& f);
// "running", "runnable", "waiting", "idle" or "finished".
const char* stateName(FiberState state);

// Appends the process-wide figures that live outside the fibers (the host
// loop's descriptors, timers and messages) to the summary line. The looper
// installs one; null removes it.
using SummaryWriter = void (*)(DumpLine& out);
void setSummaryWriter(SummaryWriter write);

// Receives the dump one line per call: text of length bytes, the last of
// them the line's newline, no terminator.
using DumpSink = void (*)(const char* text, std::size_t length, void* ctx);

// Produces the dump: a header line, one line per live fiber (address,
// state, stack size, stack used, interrupt mask and pending bits, name and,
// for a waiting fiber, what it waits on) and a summary line, each ended by
// a newline.
void writeFiberDump(DumpSink sink, void* ctx) noexcept;
// Writes the dump to descriptor fd without ever waiting for it, so a full
// pipe or a stalled terminal cannot stop the only thread: a line fd does not
// take at once is dropped, and when any were, a last line says how many
// ("fiber dump: N lines dropped", itself written only if fd takes it).
// Write errors are ignored.
void dumpFibers(int fd) noexcept;
// Writes one line (a report before a dump, say) to fd the same way: whole,
// without waiting, or, when fd does not take it at once, cut or not at all.
// Returns whether all of it went out.
bool writeLineNow(int fd, const char* text, std::size_t length) noexcept;

}  // namespace fiber
