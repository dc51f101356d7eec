#include "looper/reply_from_fiber.h"

#include <utility>
#include <vector>

#include "fiber/detail/stack.h"
#include "fiber/fiber.h"

namespace fiber {

namespace {

using Work = std::function<kel::message(const kel::message&)>;

class ServingFiber;

// Idle serving fibers, the most recently used last: its stack is warmest.
struct Pool {
    std::vector<ServingFiber*> idle;
    unsigned int limit = defaultReplyPoolLimit;
};

// Never destroyed: idle fibers stay reachable until the process ends.
Pool& pool() {
    static Pool* instance = new Pool;
    return *instance;
}

// Serves one request after another; between them it is off the ring and
// listed in the pool, waiting on nothing, until serve or retire schedules it.
class ServingFiber : public Fiber {
public:
    explicit ServingFiber(unsigned int stackSize) : Fiber(stackSize), handler_(nullptr) {
        setName("reply-pool");
    }

    void serve(kel::Handler& handler, const kel::message& request, Work work) {
        handler_ = &handler;
        request_ = request;
        work_ = std::move(work);
        // A request finds the fiber as a new one would be.
        receivedInterrupts = pendingInterrupts = 0;
        interruptMask = 3;
        schedule();
    }

    // Ends the fiber when it next runs.
    void retire() { schedule(); }

    void run() override {
        while (handler_) {
            handler_->reply(request_, work_(request_));
            // Nothing of the request stays with an idle fiber.
            handler_ = nullptr;
            request_ = kel::message();
            work_ = nullptr;
            if (!returnToPool()) return;
            suspend();
        }
    }

private:
    bool returnToPool() {
        Pool& p = pool();
        if (p.idle.size() >= p.limit) return false;
        p.idle.push_back(this);
        return true;
    }

    kel::Handler* handler_;  // null: no request, so the fiber ends
    kel::message request_;
    Work work_;
};

ServingFiber* takeFiber(unsigned int stackSize) {
    auto& idle = pool().idle;
    // A fiber keeps its stack size rounded up to whole pages.
    std::size_t usable = stack::usableSize(stackSize);
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if ((*it)->stackSize != usable) continue;
        ServingFiber* found = *it;
        idle.erase(std::next(it).base());
        return found;
    }
    auto* fresh = new ServingFiber(stackSize);
    if (fresh->valid()) return fresh;
    delete fresh;
    return nullptr;
}

}  // namespace

bool replyFromFiber(kel::Handler& handler, const kel::message& request, Work work,
                    unsigned int stackSize) noexcept {
    ServingFiber* server = takeFiber(stackSize);
    if (!server) return false;
    server->serve(handler, request, std::move(work));
    return true;
}

void setReplyPoolLimit(unsigned int fibers) {
    Pool& p = pool();
    p.limit = fibers;
    while (p.idle.size() > p.limit) {
        p.idle.back()->retire();
        p.idle.pop_back();
    }
}

unsigned int replyPoolLimit() { return pool().limit; }

unsigned int replyPoolIdle() { return static_cast<unsigned int>(pool().idle.size()); }

}  // namespace fiber
