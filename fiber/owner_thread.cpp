#include "fiber/detail/owner_thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

namespace fiber {

namespace {

pthread_t owner;
bool recorded = false;

}  // namespace

void recordOwnerThread() noexcept {
    owner = pthread_self();
    recorded = true;
}

void checkOwnerThread(const char* what) noexcept {
    if (!recorded || pthread_equal(owner, pthread_self())) return;
    // No table of fibers: it would be read while the owner changes it.
    std::fprintf(stderr, "%s called from a thread that does not run the fibers\n", what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace fiber
