#include "host/detail/globals.h"

namespace kel::detail {

// An application may build its runner or looper in a static constructor:
// the object must be complete before the first of them runs.
#ifdef __clang__
[[clang::require_constant_initialization]]
#endif
HostGlobals hostGlobals;

VirtualClock* virtualClock = nullptr;

}  // namespace kel::detail
