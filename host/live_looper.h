#pragma once
#include "host/kel.h"

namespace kel::detail {

// What getLooper() returns: set by a Looper's constructor, cleared by its
// destructor, and read by getRunner() before the last runner.
extern Looper* liveLooper;

}  // namespace kel::detail
