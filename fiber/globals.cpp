#include "fiber/detail/globals.h"

namespace fiber::detail {

// Static constructors of other files add describers before main, in any
// order: the object must be complete before the first of them runs.
#ifdef __clang__
[[clang::require_constant_initialization]]
#endif
FiberGlobals fiberGlobals;

}  // namespace fiber::detail
