#pragma once
// What a signal does when no handler of ours takes it.
#include <signal.h>

namespace fiber {

// Gives sig to the handler in `previous`, or, when that is the default
// action or ignoring, restores the default so that it takes its course
// (a core, for the faults) once the calling handler returns.
void passSignalOn(const struct sigaction& previous, int sig, siginfo_t* info, void* context);

// Restores the default action of sig; a signal that was sent rather than
// caused by the instruction is sent again, to arrive once the handler returns.
void takeDefaultAction(int sig, const siginfo_t* info);

}  // namespace fiber
