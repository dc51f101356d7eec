#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "fiber/detail/default_action.h"
#include "fiber/detail/globals.h"
#include "fiber/detail/stack.h"
#include "fiber/dump.h"
#include "fiber/fiber.h"

namespace fiber {

using detail::fiberGlobals;

namespace {

bool inGuardPage(const Fiber* f, const void* address) {
    if (!f || !f->stack) return false;
    auto bottom = reinterpret_cast<std::uintptr_t>(f->stack);
    auto at = reinterpret_cast<std::uintptr_t>(address);
    return at < bottom && at >= bottom - stack::pageSize();
}

// DumpLine formats without allocating or locking, as a signal handler must.
[[noreturn]] void report(const Fiber* f) {
    DumpLine line;
    line.text("fiber stack overflow: fiber ").address(f).text(" \"").text(f->name());
    line.text("\" (").number(f->stackSize / 1024).text(" KiB stack)\n");
    writeLineNow(STDERR_FILENO, line.data(), line.size());
    std::abort();
}

void onFault(int sig, siginfo_t* info, void* context) {
    if (info->si_code > 0 && inGuardPage(Fiber::current, info->si_addr)) report(Fiber::current);
    // Any other fault goes where it would have gone without us.
    passSignalOn(sig == SIGBUS ? fiberGlobals.previousBus : fiberGlobals.previousSegv, sig, info,
                 context);
}

// An overflow leaves no stack to run the handler on.
void ensureAltStack() {
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    std::size_t size = 64 * 1024;
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t alt = {};
    alt.ss_sp = memory;
    alt.ss_size = size;
    sigaltstack(&alt, nullptr);
}

}  // namespace

void reportStackOverflows() {
    // Laid over whatever handler came since, reportCrashes' among them, so
    // that an overflow is still named before the crash is reported.
    struct sigaction now;
    sigaction(SIGSEGV, nullptr, &now);
    if ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == onFault) return;
    stack::pageSize();  // computed here, not first in the handler
    ensureAltStack();
    struct sigaction action = {};
    action.sa_sigaction = onFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &fiberGlobals.previousSegv);
    sigaction(SIGBUS, &action, &fiberGlobals.previousBus);
}

}  // namespace fiber
