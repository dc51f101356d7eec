// Handler's side of the live looper's bus: posts, replies, unregistering.
// The tests' recording host has its own.
#include "host/detail/bus.h"
#include "host/detail/live_looper.h"
#include "host/kel.h"

namespace kel {

Handler::~Handler() {
    if (detail::liveBus) detail::liveBus->forget(this);
}

unsigned int Handler::postMessage(message& m, void* ctx, ReplyCallback cb, const message& extra,
                                  unsigned int ms) {
    if (!detail::liveBus) return noPost;
    return detail::liveBus->post(this, m, ctx, cb, extra, ms);
}

void Handler::cancelPost(unsigned int id) {
    if (detail::liveBus) detail::liveBus->cancel(id);
}

void Handler::reply(const message& request, const message& answer) {
    if (detail::liveBus) detail::liveBus->answer(request, answer);
}

void Handler::handleReply(const message& m) {
    if (detail::liveBus) detail::liveBus->complete(m);
}

}  // namespace kel
