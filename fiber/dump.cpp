/*
 * Prints a table of the live fibers through a caller's sink. writeFiberDump emits the header, has
 * forEachFiber call writeFiber for each fiber, then adds a summary line. Each line is built in a
 * DumpLine and leaves through Writer::emit, while the Writer passed as ctx carries the counts per
 * state from the rows to the summary. The callback set by setSummaryWriter is kept in fiberGlobals
 * and extends that summary.
 */
#include "fiber/dump.h"

#include <cstring>

#include "fiber/detail/globals.h"

namespace fiber {

using detail::fiberGlobals;

namespace {

// Columns of the table; an address takes 2 + 2 * sizeof(void*) characters.
constexpr std::size_t addressWidth = 2 + 2 * sizeof(void*) + 2;
// Each start builds on the one before: with 8-byte pointers STATE begins at 20, STACK at 30, USED
// at 39, MASK at 48, PENDING at 59, NAME at 70 and WAITS ON at 95.
constexpr std::size_t stateColumn = addressWidth;
constexpr std::size_t stackColumn = stateColumn + 10;
constexpr std::size_t usedColumn = stackColumn + 9;
constexpr std::size_t maskColumn = usedColumn + 9;
constexpr std::size_t pendingColumn = maskColumn + 11;
constexpr std::size_t nameColumn = pendingColumn + 11;
constexpr std::size_t waitColumn = nameColumn + Fiber::maxNameLength + 2;

// Must match the number of FiberState enumerators, whose values index byState.
constexpr int stateCount = 5;

void header(DumpLine& out) {
    out.text("FIBER").padTo(stateColumn).text("STATE").padTo(stackColumn).text("STACK");
    out.padTo(usedColumn).text("USED").padTo(maskColumn).text("MASK");
    out.padTo(pendingColumn).text("PENDING").padTo(nameColumn).text("NAME");
    out.padTo(waitColumn).text("WAITS ON");
}

void fiberLine(const Fiber& f, DumpLine& out) {
    FiberState state = stateOf(f);
    out.address(&f).padTo(stateColumn).text(stateName(state)).padTo(stackColumn);
    // The main fiber runs on the thread's own stack, which it does not own.
    if (f.stack)
        out.number(f.stackSize).padTo(usedColumn).number(f.stackUsed());
    else
        out.text("-").padTo(usedColumn).text("-");
    out.padTo(maskColumn).hex(f.interruptMask).padTo(pendingColumn).hex(f.pendingInterrupts);
    out.padTo(nameColumn).word(f.name());
    if (state == FiberState::waiting) describeSync(f.event, out.padTo(waitColumn));
}

struct Writer {
    DumpSink sink;
    void* ctx;
    unsigned long byState[stateCount];
    unsigned long total;

    // One call per line, so a sink that cannot take a line drops all of it.
    void emit(DumpLine& line) {
        // One byte more than a full line holds, so the newline fits even after 256 characters.
        char whole[DumpLine::capacity + 1];
        std::memcpy(whole, line.data(), line.size());
        whole[line.size()] = '\n';
        sink(whole, line.size() + 1, ctx);
        line.clear();
    }
};

void writeFiber(Fiber* f, void* ctx) {
    auto* writer = static_cast<Writer*>(ctx);
    DumpLine line;
    fiberLine(*f, line);
    writer->emit(line);
    ++writer->byState[static_cast<int>(stateOf(*f))];
    ++writer->total;
}

}  // namespace

FiberState stateOf(const Fiber& f) {
    // The order matters: a finished fiber can still be on the ring, and the running one is on it
    // too, so testing pprev earlier would report both as runnable.
    if (f.hasFinished()) return FiberState::finished;
    if (f.event) return FiberState::waiting;
    if (&f == Fiber::current) return FiberState::running;
    if (f.pprev) return FiberState::runnable;
    return FiberState::idle;
}

const char* stateName(FiberState state) {
    switch (state) {
    case FiberState::running: return "running";
    case FiberState::runnable: return "runnable";
    case FiberState::waiting: return "waiting";
    case FiberState::idle: return "idle";
    case FiberState::finished: return "finished";
    }
    return "?";
}

void setSummaryWriter(SummaryWriter write) { fiberGlobals.summaryWriter = write; }

void writeFiberDump(DumpSink sink, void* ctx) noexcept {
    Writer writer{sink, ctx, {}, 0};
    DumpLine line;
    header(line);
    writer.emit(line);
    forEachFiber(writeFiber, &writer);
    line.text("fibers ").number(writer.total);
    const char* separator = ": ";
    for (int state = 0; state < stateCount; ++state) {
        line.text(separator).text(stateName(static_cast<FiberState>(state))).text(" ");
        line.number(writer.byState[state]);
        separator = ", ";
    }
    // Called before the emit, so that its figures land on the summary line.
    if (fiberGlobals.summaryWriter) fiberGlobals.summaryWriter(line);
    writer.emit(line);
}

}  // namespace fiber
