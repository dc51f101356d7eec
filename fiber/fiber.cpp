// Fortified builds turn longjmp into a checked variant that aborts when it
// jumps to another stack, which is what every switch here does.
#undef _FORTIFY_SOURCE

#include "fiber/fiber.h"

#include <cxxabi.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "arch/call_in.h"
#include "fiber/detail/check.h"
#include "fiber/detail/globals.h"
#include "fiber/detail/owner_thread.h"
#include "fiber/detail/sanitizer.h"
#include "fiber/detail/stack.h"
#include "fiber/detail/valgrind.h"

// The debugger's fiber commands, named in every program linked with us so
// that gdb loads them itself (a `.debug_gdb_scripts` entry of type 1: a
// Python file); strip leaves them out with the rest of the debug sections.
asm(".pushsection \".debug_gdb_scripts\", \"MS\", %progbits, 1\n"
    ".byte 1\n"
    ".asciz \"" FIBERLOOP_GDB_SCRIPT
    "\"\n"
    ".popsection\n");

namespace fiber {

// These and zombie keep the names the interface gives them; the rest of the
// library's process-wide state is in detail/globals.h.
Fiber* Fiber::mainf = nullptr;
Fiber* Fiber::current = nullptr;

using detail::fiberGlobals;

namespace {

// A fiber whose run has returned, destroyed by the next fiber to run.
Fiber* zombie = nullptr;

// Writes "fiber-N" into label, which has room for it: a formatted print
// would cost more than the rest of the constructor outside the kernel.
void nameBySerial(char* label, std::uint32_t serial) {
    static_assert(6 + 10 <= Fiber::maxNameLength, "room for fiber- and ten digits");
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + serial % 10);
        serial /= 10;
    } while (serial);
    std::memcpy(label, "fiber-", 6);
    label += 6;
    while (count) *label++ = digits[--count];
    *label = '\0';
}

void enterFiber(void* fiber) { static_cast<Fiber*>(fiber)->runFiber(); }

}  // namespace

Fiber::Fiber()
    : next(this), pprev(&next), event(nullptr), pendingInterrupts(0), interruptMask(0),
      receivedInterrupts(0), stackSize(0), stack(nullptr), primed(true), runReturned(false),
      valgrindStack(0) {
    joinLiveList();
    setName("main");
    fiberGlobals.threadExceptions = reinterpret_cast<ExceptionState*>(abi::__cxa_get_globals());
    mainf = this;
    current = this;
    recordOwnerThread();
}

Fiber::Fiber(unsigned int size)
    : next(nullptr), pprev(nullptr), event(nullptr), pendingInterrupts(0), interruptMask(3),
      receivedInterrupts(0), stackSize(0), stack(nullptr), primed(false), runReturned(false),
      valgrindStack(0) {
    FIBER_CHECK(current);  // the creator's context is saved into the running fiber
    joinLiveList();
    nameBySerial(label, ++fiberGlobals.stackFibersBuilt);
    std::size_t usable = stack::usableSize(size);
    if (size < minStackSize) {
        errno = EINVAL;
        return;
    }
    if (usable == 0) {
        errno = ENOMEM;
        return;
    }
    stack = stack::map(usable);
    if (!stack) return;
    stackSize = static_cast<std::uint32_t>(usable);
    valgrindStack = valgrind::registerStack(stack, stackSize);
    auto top = reinterpret_cast<void*>((reinterpret_cast<std::uintptr_t>(stack) + stackSize) &
                                       ~std::uintptr_t(15));
    void* fakeStack = nullptr;
    sanitizer::startSwitch(&fakeStack, stack, stackSize);
    if (_setjmp(current->context) == 0) call_in(this, enterFiber, top);
    sanitizer::finishSwitch(fakeStack);
    exceptions = ExceptionState();  // its first switch saved the creator's
    primed = true;
}

Fiber::~Fiber() {
    FIBER_CHECK(!event);            // its object would wake a dead fiber
    FIBER_CHECK(!stack || !pprev);  // the ring would run a dead stack fiber
    if (stack) {
        valgrind::deregisterStack(valgrindStack);
        stack::unmap(stack, stackSize);
    }
    if (nextLive)
        nextLive->prevLive = prevLive;
    else
        fiberGlobals.lastLiveLink = prevLive;
    *prevLive = nextLive;
    // A stack fiber built later must be refused, not save its creator's
    // context into this object's memory.
    if (current == this) current = nullptr;
    if (mainf == this) mainf = nullptr;
}

void Fiber::joinLiveList() {
    nextLive = nullptr;
    prevLive = fiberGlobals.lastLiveLink;
    *fiberGlobals.lastLiveLink = this;
    fiberGlobals.lastLiveLink = &nextLive;
}

void Fiber::setName(const char* name) {
    std::size_t length = name ? strnlen(name, maxNameLength) : 0;
    if (length) std::memcpy(label, name, length);
    label[length] = '\0';
}

void forEachFiber(void (*visit)(Fiber* f, void* ctx), void* ctx) noexcept {
    for (Fiber* f = fiberGlobals.firstLive; f;) {
        Fiber* following = f->nextLive;
        visit(f, ctx);
        f = following;
    }
}

std::size_t Fiber::stackUsed() const { return stack ? stack::resident(stack, stackSize) : 0; }

void Fiber::run() {}

void Fiber::destroy() { delete this; }

void Fiber::start() noexcept {
    schedule();
    yield();
}

void Fiber::schedule() {
    FIBER_CHECK(primed);
    FIBER_CHECK(this != current);
    unschedule();
    if (!current) {
        next = this;
        pprev = &next;
        current = this;
        return;
    }
    linkBeforeCurrent();
}

void Fiber::unschedule() {
    if (pprev) unlink();
}

void Fiber::yield() noexcept {
    Fiber* running = current;
    Fiber* successor = running->next;
    if (successor == running) return;
    current = successor;
    running->switchTo(successor);
}

void Fiber::switchTo(Fiber* to) noexcept {
    // Set before _setjmp: a local changed after its first return would be
    // indeterminate when it returns again.
    void* fakeStack = nullptr;
    sanitizer::startSwitch(zombie == this ? nullptr : &fakeStack, to->stack, to->stackSize);
    // Whole-record copies: a word or two of moves, where field by field
    // the compiler loads and stores each member on its own.
    std::memcpy(&exceptions, fiberGlobals.threadExceptions, sizeof exceptions);
    // current is `to` until the jump and this fiber once it is resumed, so
    // neither pointer has to be kept on the stack across _setjmp.
    if (_setjmp(context) == 0) longjmp(current->context, 1);
    std::memcpy(fiberGlobals.threadExceptions, &current->exceptions, sizeof exceptions);
    sanitizer::finishSwitch(fakeStack);
    if (zombie) {
        Fiber* finished = zombie;
        zombie = nullptr;
        finished->finishFiber();
    }
}

void Fiber::runFiber() noexcept {
    sanitizer::finishSwitch(nullptr);
    switchTo(current);  // back to the constructor; resumed by the first switch here
    run();
    runReturned = true;
    done.wakeupAll();
    if (next == this) fatal("ERROR: last active fiber died");
    zombie = this;
    yield();
}

void Fiber::finishFiber() noexcept {
    unschedule();
    destroy();
}

}  // namespace fiber
