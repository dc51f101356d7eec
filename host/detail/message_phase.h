#pragma once
#include <cstddef>

#include "host/detail/message_ring.h"

namespace kel::detail {

// The last phase of a runner's pass, which a Looper installs: its queued
// messages. All the runner knows of the bus. The queue sits here so that a
// pass with nothing queued costs the runner no call.
class MessagePhase {
public:
    bool pending() const { return queue_.size() != 0; }
    std::size_t queued() const { return queue_.size(); }
    // Dispatches queued messages; true when any was.
    virtual bool dispatch() = 0;

protected:
    ~MessagePhase() = default;
    MessageRing queue_;
};

}  // namespace kel::detail
