// Handler's default bodies that do not touch the bus; both host
// implementations share them.
#include <string>

#include "host/kel.h"

namespace kel {

Handler::Handler() = default;

void Handler::loadPermData(const message&) {}

void Handler::savePermData(message&) {}

void Handler::handle(const message& m) {
    // A broken path is diverted before handleCmd, so an override of handleCmd does not see it from
    // here and by default no unknown-command reply is made for it.
    if (m.command() == CmdBrkpath)
        handleBrkpath(m);
    else
        handleCmd(m, m.command());
}

void Handler::handleBrkpath(const message&) {}

void Handler::handleCmd(const message& m, unsigned int cmd) {
    // Read once for the four operations that take an object; for the other commands the value goes
    // unused.
    unsigned int object = m.getUnsigned(KeyObject);
    switch (cmd) {
    case CmdGetPolicies: cmdGetPolicies(m); break;
    case CmdGet: cmdGet(m); break;
    case CmdSet: cmdSet(m); break;
    case CmdGetObj: cmdGetObj(m, object); break;
    case CmdSetObj: cmdSetObj(m, object); break;
    case CmdGetAll: cmdGetAll(m, m.getUnsigned(KeyFirst), m.getUnsigned(KeyCount)); break;
    case CmdAddObj: cmdAddObj(m); break;
    case CmdRemoveObj: cmdRemoveObj(m, object); break;
    case CmdMoveObj: cmdMoveObj(m, object); break;
    default: cmdUnknown(m, cmd); break;
    }
}

// Each of these defaults passes its own command, not m.command(), and a handler need override only
// what it offers: with just cmdGet overridden, CmdSet is answered with ErrUnknownCommand and the
// number of CmdSet in the text.
void Handler::cmdGetPolicies(const message& m) { cmdUnknown(m, CmdGetPolicies); }
void Handler::cmdGet(const message& m) { cmdUnknown(m, CmdGet); }
void Handler::cmdSet(const message& m) { cmdUnknown(m, CmdSet); }
void Handler::cmdGetObj(const message& m, unsigned int) { cmdUnknown(m, CmdGetObj); }
void Handler::cmdSetObj(const message& m, unsigned int) { cmdUnknown(m, CmdSetObj); }
void Handler::cmdGetAll(const message& m, unsigned int, unsigned int) { cmdUnknown(m, CmdGetAll); }
void Handler::cmdAddObj(const message& m) { cmdUnknown(m, CmdAddObj); }
void Handler::cmdRemoveObj(const message& m, unsigned int) { cmdUnknown(m, CmdRemoveObj); }
void Handler::cmdMoveObj(const message& m, unsigned int) { cmdUnknown(m, CmdMoveObj); }

void Handler::cmdUnknown(const message& m, unsigned int cmd) {
    reply(m, errorMsg(ErrUnknownCommand, "unknown command " + std::to_string(cmd)));
}

void Handler::cmdShutdown(const message& m) {
    // The answer is given before the stop is requested; shutdown() only asks the loop to end, so
    // control returns here.
    reply(m, message());
    // Without a live looper the request is answered and nothing is stopped.
    if (Looper* looper = getLooper()) looper->shutdown();
}

bool Handler::shouldNotify(const message&, const message&) { return false; }

void Handler::cmdDisconnected(const message& m) { cmdUnknown(m, CmdDisconnected); }

}  // namespace kel
