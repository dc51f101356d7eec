#pragma once
#include <signal.h>

#include "fiber/wait_ended.h"

namespace fiber {

// Waits for one of the signals in set, blocking only the calling fiber, at
// most ms milliseconds (0: no limit), through a signalfd. The signal is
// taken: its handler does not run and no other waiter sees it. Returns the
// signal number; waitEnded when the limit passed or an interrupt ended the wait;
// -1 with errno on failure. Each set keeps the signalfd its first wait
// opened, for later waits on the same set. When none can be opened for want
// of descriptors or memory (EMFILE, ENFILE, ENOMEM), it tries again every
// signalRetryMs until it can or the limit passes.
//
// A signalfd receives only signals blocked in the thread's mask, so this
// blocks the signals of set in the calling thread and leaves them blocked:
// one that comes between two waits stays pending for the next. Block them
// yourself at the start of main, before any thread starts (threads inherit
// the mask), so that none arrives before the first wait with its default
// action and no other thread takes one. Child processes inherit the mask
// across fork and exec: unblock the signals in the child before exec.
int waitSignal(const sigset_t& set, unsigned int ms = 0) noexcept;
constexpr unsigned int signalRetryMs = 100;

}  // namespace fiber
