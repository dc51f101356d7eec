#pragma once
// Fibers started together and ended together: a daemon's client fibers,
// say, interrupted and joined at shutdown. The group knows the tasks that
// still run; one that ends is forgotten at once.
//
// Checked errors: destroying a group whose tasks still run (join them
// first: joinAll returns true once none does), joining a group from one
// of its own tasks, calls from a thread other than the fibers' own.
#include <cstddef>
#include <functional>
#include <list>

#include "fiber/signal.h"
#include "fiber/spawn.h"

namespace fiber {

class TaskGroup {
public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup();

    // spawn (fiber/spawn.h) of a task of the group. When the stack cannot
    // be mapped the handle is not valid() and the group is unchanged.
    Task spawn(std::function<void()> body, unsigned int stackSize = 64 * 1024,
               const char* name = nullptr) noexcept;
    // Sends interrupt bits to every task that still runs.
    void interruptAll(unsigned int bits = 1) noexcept;
    // Waits until every task has ended, at most ms milliseconds (0: no
    // limit), rounded up to the host's tick; blocks only the calling fiber.
    // True when none runs; false at the limit or when an interrupt ended
    // the wait.
    bool joinAll(unsigned int ms = 0) noexcept;
    // Tasks that have not ended.
    std::size_t running() const { return tasks_.size(); }

private:
    std::list<Task> tasks_;
    Signal allEnded_;  // fires when the last task ends
};

}  // namespace fiber
