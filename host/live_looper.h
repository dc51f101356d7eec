#pragma once
#include "host/kel.h"

namespace kel::detail {

// What getLooper() returns: set by a Looper's constructor, cleared by its
// destructor, and read by getRunner() before the last runner.
extern Looper* liveLooper;
// Recomputes what getRunner() returns, after liveLooper or the last
// runner changed; getRunner() itself, called on every registration, only reads it.
void runnersChanged();

}  // namespace kel::detail
