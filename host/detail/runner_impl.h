#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "host/detail/message_phase.h"
#include "host/detail/socket_table.h"
#include "host/detail/timer_heap.h"
#include "host/kel.h"

namespace kel {

struct ThinRunner::Impl {
    SocketTable sockets;
    TimerHeap timers;
    std::vector<std::pair<void*, HookFunction>> hooks;
    std::vector<Timer*> ready;     // due timers of the running timer phase
    std::vector<Timer*> deferred;  // due, but added in this pass
    std::uint64_t passes = 0;      // passes begun
    bool stopping = false;         // shutdown() was called; run() ends when it may
    bool shutdownAsked = false;    // shutdown() was called in this pass, or before it
    bool lastPassIdle = false;
    // Never null, so that a pass asks it without a test.
    detail::MessagePhase* messages = noMessages();

    // The phase of every runner without messages: it never has any.
    static detail::MessagePhase* noMessages();
    // Milliseconds from now until due, rounded up: 0 once due, below forever.
    static unsigned int msUntil(std::uint64_t due);
    void runHooks();
    unsigned int msUntilDue() const;
    // Under virtual time: waits at most bound ms and delivers descriptor
    // events, true when any was; or moves the clock instead of waiting.
    bool waitOrMoveClock(unsigned int bound);
    bool fireDueTimers();
};

}  // namespace kel
