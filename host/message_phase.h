#pragma once
#include <cstddef>
#include <deque>
#include <utility>

#include "host/message.h"

namespace kel::detail {

// The last phase of a runner's pass, which a Looper installs: its queued
// messages. All the runner knows of the bus. The queue sits here so that a
// pass with nothing queued costs the runner no call.
class MessagePhase {
public:
    bool pending() const { return queued_ != 0; }
    std::size_t queued() const { return queued_; }
    // Dispatches queued messages; true when any was.
    virtual bool dispatch() = 0;

    void push(message&& m) {
        queue_.push_back(std::move(m));
        ++queued_;
    }
    message pop() {
        message m = std::move(queue_.front());
        queue_.pop_front();
        --queued_;
        return m;
    }
    void clear() {
        queue_.clear();
        queued_ = 0;
    }
    // Gives a drained queue's memory back.
    void release() { std::deque<message>().swap(queue_); }

private:
    std::deque<message> queue_;
    std::size_t queued_ = 0;  // queue_.size(), kept: a deque's is not free, and every pass asks

protected:
    ~MessagePhase() = default;
};

}  // namespace kel::detail
