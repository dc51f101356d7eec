/*
 * Tracks running tasks in a list: spawn adds an entry, and the task itself removes it after its
 * body returns. The last one to leave fires allEnded_, on which joinAll sleeps.
 */
#include "looper/task_group.h"

#include <utility>

#include "fiber/detail/check.h"
#include "fiber/detail/owner_thread.h"
#include "fiber/fiber.h"
#include "looper/detail/rounded_limit.h"

namespace fiber {

TaskGroup::~TaskGroup() {
    // The tasks hold a pointer to the group and use it when they end.
    if (!tasks_.empty()) misuse("fiber::TaskGroup destroyed while its tasks still run");
}

Task TaskGroup::spawn(std::function<void()> body, unsigned int stackSize,
                      const char* name) noexcept {
    checkOwnerThread("fiber::TaskGroup::spawn");
    // Added first so that the task can capture its position; list iterators survive changes to
    // other entries.
    tasks_.emplace_back();
    auto entry = std::prev(tasks_.end());
    Task task = fiber::spawn(
        [this, entry, body = std::move(body)] {
            body();
            tasks_.erase(entry);
            if (tasks_.empty()) allEnded_.wakeupAll();
        },
        stackSize, name);
    if (task.valid())
        *entry = task;
    else
        tasks_.erase(entry);
    return task;
}

void TaskGroup::interruptAll(unsigned int bits) noexcept {
    checkOwnerThread("fiber::TaskGroup::interruptAll");
    for (const Task& task : tasks_) task.interrupt(bits);
}

bool TaskGroup::joinAll(unsigned int ms) noexcept {
    checkOwnerThread("fiber::TaskGroup::joinAll");
    for (const Task& task : tasks_)
        if (task.fiber() == Fiber::current)
            misuse("fiber::TaskGroup joined from one of its own tasks");
    if (tasks_.empty()) return true;
    RoundedLimit limit(ms);
    limit.wait(&allEnded_);
    // Looks again, because the limit or an interrupt also ends the wait.
    return tasks_.empty();
}

}  // namespace fiber
