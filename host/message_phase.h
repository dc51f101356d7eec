#pragma once
#include <deque>

#include "host/message.h"

namespace kel::detail {

// The last phase of a runner's pass, which a Looper installs: its queued
// messages. All the runner knows of the bus. The queue sits here so that a
// pass with nothing queued costs the runner no call.
class MessagePhase {
public:
    bool pending() const { return !queue.empty(); }
    // Dispatches queued messages; true when any was.
    virtual bool dispatch() = 0;

    std::deque<message> queue;

protected:
    ~MessagePhase() = default;
};

}  // namespace kel::detail
