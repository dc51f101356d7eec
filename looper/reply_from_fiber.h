#pragma once
#include <functional>

#include "host/kel.h"

namespace fiber {

// Serves a request in a fiber of its own, so that a handler (which runs in
// the loop's fiber and must not wait) can answer after blocking work:
// sleeping, descriptor I/O, exchanging messages. work runs on a new fiber
// with a copy of the request; its result is sent as the reply. The fiber
// runs at the loop fiber's next yield, after the handler has returned. The
// handler must outlive the fiber. Returns false, without replying, when the
// fiber's stack could not be mapped.
bool replyFromFiber(kel::Handler& handler, const kel::message& request,
                    std::function<kel::message(const kel::message&)> work,
                    unsigned int stackSize = 64 * 1024);

}  // namespace fiber
