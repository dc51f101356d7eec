#pragma once
// Cooperative fibers on one thread: each has a stack of its own, and
// control passes only when the running fiber yields, waits or finishes.
//
// Exceptions: library calls never throw, and an exception must not pass
// through one. A throw that reaches a library frame (from a fiber's run,
// an application's wait object or wake-up, a message handler, or an
// allocation that fails) ends the process at once through std::terminate,
// alike on every processor, so that no registration or timer is left on a
// frame the exception would have unwound. Exceptions caught before they
// reach the library are the application's own, and each fiber keeps its
// own exception state: `throw;` in a fiber rethrows that fiber's exception.
#include <setjmp.h>

#include <cstddef>
#include <cstdint>

#include "fiber/detail/exception_state.h"
#include "fiber/signal.h"
#include "fiber/sync.h"

namespace fiber {

// An execution context with its own stack. Build one main fiber with the
// default constructor first; derive stack fibers from this class, override
// run and start them. Runnable fibers form a ring served round-robin.
class Fiber : public Sleepable {
    // What a wait, a wake-up and a switch touch comes first, through the
    // registers at the start of context: within 128 bytes, two or three
    // cache lines of 64 bytes where spread over the object they took four
    // or five, each missed again by the time a fiber among many is resumed.
    ExceptionState exceptions;  // the runtime's exception state while another fiber runs

public:
    Fiber* next;                       // successor on the run ring; null off the ring
    Fiber** pprev;                     // the `next` field pointing at this fiber; null off the ring
    Sync* event;                       // the object this fiber waits on; null while not waiting
    std::uint32_t pendingInterrupts;   // bits sent while not waiting, used at the next wait
    std::uint32_t interruptMask;       // bits that may end a wait (3 for stack fibers, 0 for main)
    jmp_buf context;                   // saved registers while another fiber runs
    std::uint32_t receivedInterrupts;  // accepted interrupt bits, ORed; the application clears them
    std::uint32_t stackSize;           // usable bytes of the stack (0 for the main fiber)
    void* stack;  // lowest usable byte of the stack; null for the main fiber or a failed mapping
    Signal done;  // fires when run returns: wait on it to join the fiber

    static Fiber* mainf;    // the main fiber, for applications
    static Fiber* current;  // the running fiber; null until a main fiber exists

    // Makes the calling context the main fiber: alone on the ring, current and mainf.
    Fiber();
    // The smallest stack size accepted: less would not hold the frames the
    // library itself keeps on a fiber's stack with room left for run.
    static constexpr unsigned int minStackSize = 1024;

    // Makes a stack fiber of `size` bytes, rounded up to whole pages, primed
    // to enter run when first switched to; it is not on the ring. A main
    // fiber must exist. The stack is readable and writable, not executable,
    // and an inaccessible guard page below it makes an overflow fault (see
    // reportStackOverflows). If size is below minStackSize (errno EINVAL)
    // or the stack cannot be mapped (errno as the mapping set it, ENOMEM for
    // a size no address space holds), valid() is false and the fiber must
    // not be scheduled or started (that is a checked error).
    explicit Fiber(unsigned int size);
    // Releases the stack and wakes the fibers still joined on done. No fiber
    // may be waiting when it is destroyed; a stack fiber must also be off
    // the ring. A destroyed main fiber is no longer current or mainf, so no
    // stack fiber can be built until a new one exists.
    ~Fiber() override;

    // False for a stack fiber whose stack could not be mapped.
    bool valid() const { return primed; }

    // Bytes of the stack touched so far, to a page; 0 for the main fiber.
    // Pages stay committed once touched, so this is the deepest the fiber
    // has ever been. It asks the kernel and writes nothing on the stack, so
    // it is cheap enough for a loop. To size a stack, run the fiber through
    // its deepest work (a test, a soak run), read stackUsed() and give it
    // that with a margin of a few pages for paths the run did not take.
    std::size_t stackUsed() const;

    // The fiber's work; the default does nothing.
    virtual void run();
    // Disposes of a finished fiber, on another fiber's stack; the default
    // deletes it, so such fibers must be allocated with new.
    virtual void destroy();

    // Puts the fiber on the ring (last in run order), then yields.
    void start() noexcept;
    // Puts the fiber on the ring just before the running fiber; moves it
    // there if it is on the ring already. Not for the running fiber.
    void schedule();
    // Takes the fiber off the ring; nothing if it is not on it.
    void unschedule();
    // Passes control to the next fiber on the ring; returns when it comes back.
    static void yield() noexcept;
    // Saves this fiber's context and resumes `to`. Callers set current first.
    void switchTo(Fiber* to) noexcept;
    // The body of every stack fiber, entered on its own stack.
    void runFiber() noexcept;
    // Off the ring, then destroy().
    void finishFiber() noexcept;

    // Waits on s until it fires, an accepted interrupt ends the wait or
    // interrupt() does. Called on the running fiber; the process ends with
    // "ERROR: last fiber goes to sleep" if no other fiber is runnable and no
    // accepted interrupt is pending.
    void waitOn(Sync* s) noexcept;
    // Takes the running fiber off the ring and runs the next one.
    static void suspend() noexcept;
    // The object this fiber waits on has fired: back on the ring, no switch.
    void wakeupOn(Sync* s) override;
    // Ends the fiber's wait as if its object had fired; nothing if it does not wait.
    void interrupt() noexcept;
    // Sends interrupt bits: a waiting fiber is woken if bits & interruptMask
    // is not 0; a fiber that does not wait keeps them pending for its next wait.
    void interrupt(unsigned int bits) noexcept;

    // Longest name kept, in bytes; a longer one is cut.
    static constexpr std::size_t maxNameLength = 23;
    // Copies the name into the fiber (truncated, no allocation); null means "".
    void setName(const char* name);
    // The name given last, else "main" for the main fiber and "fiber-N" for
    // the N-th stack fiber built by the process.
    const char* name() const { return label; }
    // True once run has returned; the fiber then waits to be destroyed.
    bool hasFinished() const { return runReturned; }

private:
    friend void forEachFiber(void (*visit)(Fiber* f, void* ctx), void* ctx) noexcept;

    bool primed;  // has a context to resume: the main fiber, or a mapped stack fiber
    bool runReturned;
    unsigned valgrindStack;  // valgrind's id of the stack while it runs under valgrind
    // Every fiber not yet destroyed is on one list, so a hung process can be inspected.
    Fiber* nextLive;
    Fiber** prevLive;
    char label[maxNameLength + 1];

    void joinLiveList();
    // Takes the fiber, which is on the ring, off it.
    void unlink() {
        next->pprev = pprev;
        *pprev = next;
        pprev = nullptr;
        next = nullptr;
    }
    // Links the fiber, which is off the ring, just before the running one.
    void linkBeforeCurrent() {
        // Read once: the store through pprev could otherwise be taken to
        // change current.
        Fiber* running = current;
        next = running;
        pprev = running->pprev;
        *pprev = this;
        running->pprev = &next;
    }
};

// Calls visit(f, ctx) for every fiber not yet destroyed, the running one
// included, oldest first. visit must not destroy fibers.
void forEachFiber(void (*visit)(Fiber* f, void* ctx), void* ctx) noexcept;

// Opt-in, since a library must not take a process's signals unasked: from
// now on a fault in the running fiber's guard page writes one line to
// standard error, `fiber stack overflow: fiber 0x... "name" (64 KiB stack)`,
// and aborts. Every other SIGSEGV and SIGBUS goes to the handler installed
// before, or takes the default action. Installs the handlers once, with an
// alternate signal stack for the calling thread (the one that runs the
// fibers) unless it has one already.
void reportStackOverflows();

// Opt-in, like reportStackOverflows, which it includes: from now on
// SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT write one line to standard
// error naming the signal and the running fiber,
// `fiber crash: SIGSEGV at 0x0 in fiber 0x... "name"`, then the table of
// dumpFibers, and then take their default action, so the process still
// leaves a core. Replaces the handlers installed before for these signals.
// Allocates nothing and does not wait for a full standard error.
void reportCrashes();

// Waits on s (no limit) and returns s, however the wait ended.
Sync* waitFor(Sync* s) noexcept;

// Makes a wait begun by f a checked error: the process ends with message on
// standard error, followed by the fiber dump. For the fiber that runs a host
// loop, whose waits would stop the loop. Null f lets every fiber wait again.
void forbidWaits(Fiber* f, const char* message) noexcept;

}  // namespace fiber

// The rest of the fiber library, for programs that include this header for
// all of it; fiber/all.h is the header that means that.
#include "fiber/dump.h"
#include "fiber/mutex.h"
#include "fiber/spawn.h"
#include "fiber/syncor.h"
#include "fiber/wait_ended.h"
