#pragma once
#include <functional>

#include "host/kel.h"

namespace fiber {

// Serves a request in a fiber of its own, so that a handler (which runs in
// the loop's fiber and must not wait) can answer after blocking work:
// sleeping, descriptor I/O, exchanging messages. work runs on a serving
// fiber with a copy of the request; its result is sent as the reply. The
// fiber runs at the loop fiber's next yield, after the handler has returned.
// The handler must outlive the request's service. Returns false, without
// replying, when no fiber could be had (a new stack could not be mapped).
//
// Serving fibers come from a pool: after a reply the fiber waits, idle, for
// the next request with the same stack size, so a request served from a
// fiber maps no stack. A request that finds no idle fiber gets a new one;
// requests never wait for each other.
bool replyFromFiber(kel::Handler& handler, const kel::message& request,
                    std::function<kel::message(const kel::message&)> work,
                    unsigned int stackSize = 64 * 1024) noexcept;

constexpr unsigned int defaultReplyPoolLimit = 8;
// How many idle serving fibers the pool keeps; a fiber that
// finds the pool full ends after its reply. Lowering the limit ends the
// surplus idle fibers at the caller's next yield; 0 gives every request a
// fiber of its own that ends after the reply.
void setReplyPoolLimit(unsigned int fibers);
unsigned int replyPoolLimit();
// Serving fibers idle in the pool now.
unsigned int replyPoolIdle();

}  // namespace fiber
