// Handler's side of the live looper's bus: posts, replies, unregistering.
// The tests' recording host has its own.
#include "host/detail/bus.h"
#include "host/detail/globals.h"
#include "host/kel.h"

namespace kel {

using detail::hostGlobals;

Handler::~Handler() {
    if (hostGlobals.liveBus) hostGlobals.liveBus->forget(this);
}

unsigned int Handler::postMessage(message& m, void* ctx, ReplyCallback cb, const message& extra,
                                  unsigned int ms) {
    if (!hostGlobals.liveBus) return noPost;
    return hostGlobals.liveBus->post(this, m, ctx, cb, extra, ms);
}

void Handler::cancelPost(unsigned int id) {
    if (hostGlobals.liveBus) hostGlobals.liveBus->cancel(id);
}

void Handler::reply(const message& request, const message& answer) {
    if (hostGlobals.liveBus) hostGlobals.liveBus->answer(request, answer);
}

void Handler::handleReply(const message& m) {
    if (hostGlobals.liveBus) hostGlobals.liveBus->complete(m);
}

}  // namespace kel
