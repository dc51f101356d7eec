#include "fiber/spawn.h"

#include <errno.h>

#include <utility>

#include "fiber/detail/check.h"
#include "fiber/fiber.h"

namespace fiber {

// Counted by hand: everything runs on one thread.
struct Task::State {
    int refs;
    Fiber* fiber;  // null once the body has returned

    bool finished() const { return !fiber; }

    void retain() { ++refs; }
    void release() {
        if (--refs == 0) delete this;
    }
};

namespace {

class SpawnedFiber : public Fiber {
public:
    SpawnedFiber(std::function<void()> body, unsigned int stackSize)
        : Fiber(stackSize), body_(std::move(body)), state_(nullptr) {}

    void attach(Task::State* state) { state_ = state; }

    void run() override {
        body_();
        body_ = nullptr;  // captures go before joiners resume
        state_->fiber = nullptr;
        state_->release();
    }

private:
    std::function<void()> body_;
    Task::State* state_;
};

}  // namespace

Task spawn(std::function<void()> body, unsigned int stackSize, const char* name) noexcept {
    auto* spawned = new SpawnedFiber(std::move(body), stackSize);
    if (!spawned->valid()) {
        int mappingError = errno;
        delete spawned;
        errno = mappingError;
        return Task();
    }
    if (name) spawned->setName(name);
    // One reference for the fiber, one for the handle returned.
    auto* state = new Task::State{2, spawned};
    spawned->attach(state);
    spawned->schedule();
    return Task(state);
}

Task::Task(const Task& other) : state_(other.state_) {
    if (state_) state_->retain();
}

Task::Task(Task&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

Task& Task::operator=(Task other) noexcept {
    std::swap(state_, other.state_);
    return *this;
}

Task::~Task() {
    if (state_) state_->release();
}

bool Task::done() const { return state_ && state_->finished(); }

bool Task::join() const noexcept {
    State* state = state_;
    if (!state) return false;
    FIBER_CHECK(state->fiber != Fiber::current);  // it would wait for itself
    if (state->finished()) return true;
    // Held for the wait: this handle may be destroyed by another fiber meanwhile.
    state->retain();
    // On the fiber's own done, which fires once run has returned, so that a
    // dump names the fiber joined.
    waitFor(&state->fiber->done);
    bool finished = state->finished();
    state->release();
    return finished;
}

void Task::interrupt(unsigned int bits) const noexcept {
    if (Fiber* f = fiber()) f->interrupt(bits);
}

Fiber* Task::fiber() const { return state_ ? state_->fiber : nullptr; }

}  // namespace fiber
