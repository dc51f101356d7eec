#pragma once
#include <string>

#include "host/message.h"

namespace kel {

// Codes of the error replies the host itself makes.
enum ErrorCode : unsigned int {
    ErrNoDestination = 0x00FE0002,   // no handler is registered under the message's destination
    ErrUnknownCommand = 0x00FE0003,  // the handler has no operation for the command (cmdUnknown)
    ErrNotAllowed = 0x00FE0004,      // refused by filterMessage or the handler's checkPolicy
    ErrNotSupported =
        0x00FE0005,           // an operation this host does not offer (Looper::exchangeMessage)
    ErrTimeout = 0x00FE000D,  // a post's time limit passed before its reply came
};

// An error reply: a message whose KeyErrorCode field holds code and whose
// KeyErrorText field holds text.
message errorMsg(unsigned int code, const std::string& text);

}  // namespace kel
