#include "fiber/detail/owner_thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "fiber/detail/globals.h"

namespace fiber {

using detail::fiberGlobals;

void recordOwnerThread() noexcept {
    fiberGlobals.owner = pthread_self();
    fiberGlobals.ownerRecorded = true;
}

void checkOwnerThread(const char* what) noexcept {
    if (!fiberGlobals.ownerRecorded || pthread_equal(fiberGlobals.owner, pthread_self())) return;
    // No table of fibers: it would be read while the owner changes it.
    std::fprintf(stderr, "%s called from a thread that does not run the fibers\n", what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace fiber
