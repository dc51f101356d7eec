#include "host/policies.h"

#include <algorithm>

namespace kel {

bool policies::is_allowed(const message& m) const {
    // Asked for every request; most handlers deny nothing.
    if (denied_.empty()) return true;
    return std::find(denied_.begin(), denied_.end(), m.command()) == denied_.end();
}

void policies::deny(unsigned int command) {
    if (std::find(denied_.begin(), denied_.end(), command) == denied_.end())
        denied_.push_back(command);
}

void policies::allow(unsigned int command) {
    denied_.erase(std::remove(denied_.begin(), denied_.end(), command), denied_.end());
}

}  // namespace kel
