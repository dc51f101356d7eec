// The looper's own commands and its persistence: the same on every host.
#include "host/kel.h"

namespace kel {

void Looper::loadPermData(const message&) {}

void Looper::savePermData(message&) {}

void Looper::handleCmd(const message& m, unsigned int cmd) {
    switch (cmd) {
    case CmdShutdown: cmdShutdown(m); break;
    case CmdDisconnected: cmdDisconnected(m); break;
    default: Handler::handleCmd(m, cmd); break;
    }
}

void Looper::cmdDisconnected(const message& m) { reply(m, message()); }

}  // namespace kel
