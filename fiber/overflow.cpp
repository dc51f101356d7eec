#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "fiber/dump_line.h"
#include "fiber/fiber.h"
#include "fiber/stack.h"

namespace fiber {

namespace {

struct sigaction previousSegv;
struct sigaction previousBus;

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
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
    std::abort();
}

// Any other fault goes where it would have gone without us.
void passOn(int sig, siginfo_t* info, void* context) {
    const struct sigaction& previous = sig == SIGBUS ? previousBus : previousSegv;
    if (previous.sa_flags & SA_SIGINFO) {
        previous.sa_sigaction(sig, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(sig);
    } else {
        // The default action: a fault recurs when the instruction is
        // retried; a signal that was sent is sent again.
        struct sigaction fallback = {};
        fallback.sa_handler = SIG_DFL;
        sigaction(sig, &fallback, nullptr);
        if (info->si_code <= 0) raise(sig);
    }
}

void onFault(int sig, siginfo_t* info, void* context) {
    if (info->si_code > 0 && inGuardPage(Fiber::current, info->si_addr)) report(Fiber::current);
    passOn(sig, info, context);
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
    static bool installed = false;
    if (installed) return;
    installed = true;
    stack::pageSize();  // computed here, not first in the handler
    ensureAltStack();
    struct sigaction action = {};
    action.sa_sigaction = onFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previousSegv);
    sigaction(SIGBUS, &action, &previousBus);
}

}  // namespace fiber
