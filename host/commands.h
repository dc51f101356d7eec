#pragma once

namespace kel {

// Command codes a request carries in message::command(); Handler::handleCmd
// hands each to its cmd... operation. Arguments of the *Obj and GetAll
// commands come from the KeyObject, KeyFirst and KeyCount fields.
enum Command : unsigned int {
    CmdNone = 0,
    CmdGetPolicies = 1,
    CmdGet = 2,
    CmdSet = 3,
    CmdGetObj = 4,
    CmdSetObj = 5,
    CmdGetAll = 6,
    CmdAddObj = 7,
    CmdRemoveObj = 8,
    CmdMoveObj = 9,
    CmdShutdown = 10,      // looper only: ends its run()
    CmdDisconnected = 11,  // looper only: a peer has gone
    CmdBrkpath = 12,       // a path to a peer broke: handleBrkpath
};

}  // namespace kel
