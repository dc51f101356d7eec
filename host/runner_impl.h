#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "host/kel.h"
#include "host/socket_table.h"
#include "host/timer_heap.h"

namespace kel {

namespace detail {
// The looper's part of a pass: its queued messages.
class MessagePhase {
public:
    virtual bool pending() const = 0;
    // Dispatches queued messages; true when any was.
    virtual bool dispatch() = 0;

protected:
    ~MessagePhase() = default;
};
}  // namespace detail

struct ThinRunner::Impl {
    SocketTable sockets;
    TimerHeap timers;
    std::vector<std::pair<void*, HookFunction>> hooks;
    std::vector<Timer*> ready;     // due timers of the running timer phase
    std::vector<Timer*> deferred;  // due, but added in this pass
    std::uint64_t passes = 0;      // passes begun
    std::uint64_t waits = 0;       // waits completed
    bool stopping = false;         // shutdown() was called; run() ends when it may
    bool shutdownAsked = false;    // shutdown() was called in this pass, or before it
    bool lastPassIdle = false;
    unsigned int maxEvents = 0;   // 0: room for every watched descriptor
    detail::MessagePhase* messages = nullptr;

    static std::uint64_t now();
    void runHooks();
    unsigned int msUntilDue() const;
    void collect(unsigned int bound);
    bool fireDueTimers();
};

}  // namespace kel
