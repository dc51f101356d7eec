#pragma once

namespace kel::detail {

// The last phase of a runner's pass, which a Looper installs: its queued
// messages. All the runner knows of the bus.
class MessagePhase {
public:
    // Messages are queued.
    virtual bool pending() const = 0;
    // Dispatches queued messages; true when any was.
    virtual bool dispatch() = 0;

protected:
    ~MessagePhase() = default;
};

}  // namespace kel::detail
