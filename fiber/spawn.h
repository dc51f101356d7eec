#pragma once
// Fibers from functions, with a handle to join them.
#include <functional>

namespace fiber {

class Fiber;

// A handle on a fiber built by spawn. Handle and fiber share a small state,
// so the handle stays safe to use after the fiber has ended and deleted
// itself, and the fiber runs on after every handle is gone. Copies refer to
// the same fiber; destroying the last one detaches.
class Task {
public:
    struct State;

    // Refers to no fiber: not valid(), not done(), join() returns false.
    Task() : state_(nullptr) {}
    Task(const Task& other);
    Task(Task&& other) noexcept;
    Task& operator=(Task other) noexcept;
    ~Task();

    // False for a default-built handle or a spawn whose stack could not be mapped.
    bool valid() const { return state_ != nullptr; }
    // True once the body has returned.
    bool done() const;
    // Blocks the calling fiber until the body has returned, or returns at
    // once if it already has; any number of fibers may join. Returns done():
    // false when an interrupt of the calling fiber ended the wait first, or
    // when the handle is not valid. A fiber joining itself is a checked
    // error; the loop's fiber must not join (it must not wait).
    bool join() const noexcept;
    // Sends interrupt bits to the fiber (Fiber::interrupt(bits)); nothing
    // once the body has returned.
    void interrupt(unsigned int bits) const noexcept;
    // The fiber until its body returns, then null.
    Fiber* fiber() const;

private:
    explicit Task(State* state) : state_(state) {}
    friend Task spawn(std::function<void()> body, unsigned int stackSize,
                      const char* name) noexcept;

    State* state_;
};

// Builds a fiber with a stack of stackSize bytes that runs body, names it
// (null keeps the default name) and puts it on the run ring: it first runs
// at the caller's next yield or wait, not inside spawn, so spawning from a
// message handler is fine. The fiber deletes itself when body returns;
// body's captures are destroyed before joiners resume. When the stack cannot
// be mapped nothing runs, and the handle returned is not valid() with errno
// set by the mapping (EINVAL for a stackSize below Fiber::minStackSize). A
// main fiber must exist.
Task spawn(std::function<void()> body, unsigned int stackSize = 64 * 1024,
           const char* name = nullptr) noexcept;

}  // namespace fiber
