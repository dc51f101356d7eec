#include "looper/reply_from_fiber.h"

#include <utility>

#include "fiber/fiber.h"

namespace fiber {

namespace {

class ReplyingFiber : public Fiber {
public:
    ReplyingFiber(kel::Handler& handler, const kel::message& request,
                  std::function<kel::message(const kel::message&)> work, unsigned int stackSize)
        : Fiber(stackSize), handler_(handler), request_(request), work_(std::move(work)) {}

    void run() override { handler_.reply(request_, work_(request_)); }

private:
    kel::Handler& handler_;
    kel::message request_;
    std::function<kel::message(const kel::message&)> work_;
};

}  // namespace

bool replyFromFiber(kel::Handler& handler, const kel::message& request,
                    std::function<kel::message(const kel::message&)> work, unsigned int stackSize) {
    auto* server = new ReplyingFiber(handler, request, std::move(work), stackSize);
    if (!server->valid()) {
        delete server;
        return false;
    }
    server->schedule();
    return true;
}

}  // namespace fiber
