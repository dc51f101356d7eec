#include <signal.h>
#include <unistd.h>

#include "fiber/detail/default_action.h"
#include "fiber/dump.h"
#include "fiber/fiber.h"

namespace fiber {

namespace {

struct CrashSignal {
    int number;
    const char* name;
};

constexpr CrashSignal crashSignals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGILL, "SIGILL"},
    {SIGFPE, "SIGFPE"},   {SIGABRT, "SIGABRT"},
};

const char* nameOf(int sig) {
    for (const CrashSignal& s : crashSignals)
        if (s.number == sig) return s.name;
    return "signal";
}

void defaultForAll() {
    for (const CrashSignal& s : crashSignals) signal(s.number, SIG_DFL);
}

// Formats and writes without allocating or locking, as a signal handler
// must; the dump gives up on a descriptor that takes no more rather than
// wait, so a stalled log cannot keep the process from dying.
void onCrash(int sig, siginfo_t* info, void*) {
    // A second crash while reporting this one ends the process at once.
    defaultForAll();
    DumpLine line;
    line.text("fiber crash: ").text(nameOf(sig));
    bool caused = info->si_code > 0 && sig != SIGABRT;
    if (caused) line.text(" at ").address(info->si_addr);
    const Fiber* running = Fiber::current;
    if (running)
        line.text(" in fiber ").address(running).text(" \"").text(running->name()).text("\"");
    else
        line.text(" before the first fiber");
    line.text("\n");
    writeLineNow(STDERR_FILENO, line.data(), line.size());
    dumpFibers(STDERR_FILENO);
    takeDefaultAction(sig, info);
}

}  // namespace

void reportCrashes() {
    struct sigaction action = {};
    action.sa_sigaction = onCrash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const CrashSignal& s : crashSignals) sigaction(s.number, &action, nullptr);
    reportStackOverflows();
}

}  // namespace fiber
