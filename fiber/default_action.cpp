/*
 * Routes a signal either to the handler installed earlier or to the default action.
 */
#include "fiber/detail/default_action.h"

namespace fiber {

void passSignalOn(const struct sigaction& previous, int sig, siginfo_t* info, void* context) {
    // The flag tells which handler member is valid, so it is tested before either is read.
    if (previous.sa_flags & SA_SIGINFO)
        previous.sa_sigaction(sig, info, context);
    else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN)
        previous.sa_handler(sig);
    else
        takeDefaultAction(sig, info);
}

void takeDefaultAction(int sig, const siginfo_t* info) {
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigaction(sig, &fallback, nullptr);
    // A fault recurs when the instruction is retried.
    if (info->si_code <= 0) raise(sig);
}

}  // namespace fiber
