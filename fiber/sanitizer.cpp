#include "fiber/detail/sanitizer.h"

#ifdef FIBER_ANNOUNCE_SWITCHES
#include <pthread.h>
#include <sanitizer/common_interface_defs.h>

namespace fiber::sanitizer {

namespace {

struct Bounds {
    const void* bottom = nullptr;
    std::size_t size = 0;
};

// The main fiber runs on the thread's stack, which has no mapping of ours.
Bounds threadStack() {
    static Bounds bounds = [] {
        Bounds b;
        pthread_attr_t attr;
        void* addr = nullptr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstack(&attr, &addr, &b.size);
            pthread_attr_destroy(&attr);
        }
        b.bottom = addr;
        return b;
    }();
    return bounds;
}

}  // namespace

// Not instrumented: when a finished fiber leaves its stack for good, the
// call frees that stack's fake frames, this function's own among them if it
// had any.
__attribute__((no_sanitize_address)) void startSwitch(void** fakeStack, const void* stack,
                                                      std::size_t size) {
    if (!stack) {
        Bounds b = threadStack();
        stack = b.bottom;
        size = b.size;
    }
    __sanitizer_start_switch_fiber(fakeStack, stack, size);
}

void finishSwitch(void* fakeStack) { __sanitizer_finish_switch_fiber(fakeStack, nullptr, nullptr); }

}  // namespace fiber::sanitizer
#endif
