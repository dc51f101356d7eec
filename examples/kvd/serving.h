#pragma once
// The daemon inside one loop, without its signals or workers: what kvd's
// worker runs, and what a test of its limits starts under virtual time.
#include "looper/looper.h"

namespace kvd {

// Serves server.listener with server.options from fibers of its own (the
// acceptor and the idle sweep) once the loop runs. The store's handlers
// must be on the bus, and server.store set. False, with errno, when the
// stack of either fiber could not be mapped.
bool startServing();

// Stops accepting, lets batches in flight finish within the drain bound,
// closes what is left, then shuts the looper down. Blocks the calling fiber.
void drainAndStop(kel::Looper& looper);

}  // namespace kvd
