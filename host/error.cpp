/*
 * Packs an error code and its text into a fresh message.
 */
#include "host/error.h"

namespace kel {

message errorMsg(unsigned int code, const std::string& text) {
    message m;
    m.setUnsigned(KeyErrorCode, code);
    m.setString(KeyErrorText, text);
    return m;
}

}  // namespace kel
