#pragma once
#include <vector>

#include "host/message.h"

namespace kel {

// Which commands a handler accepts. A new policy allows every message.
class policies {
public:
    // True unless the message's command has been denied.
    bool is_allowed(const message& m) const;
    void deny(unsigned int command);
    void allow(unsigned int command);
    // Denied commands in the order they were denied.
    const std::vector<unsigned int>& denied() const { return denied_; }

private:
    std::vector<unsigned int> denied_;
};

}  // namespace kel
