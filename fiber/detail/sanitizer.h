#pragma once
// What tools that watch stacks must be told at every stack switch. In
// ordinary builds all of it compiles to nothing.
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define FIBER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FIBER_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef FIBER_ADDRESS_SANITIZER
#define FIBER_ANNOUNCE_SWITCHES 1
#endif

namespace fiber::sanitizer {

#ifdef FIBER_ANNOUNCE_SWITCHES
// About to switch to the stack [stack, stack + size); a null stack is the
// thread's own. A null fakeStack says the stack being left is gone for good.
void startSwitch(void** fakeStack, const void* stack, std::size_t size);
// Arrived on a stack; fakeStack is what startSwitch saved when it was left.
void finishSwitch(void* fakeStack);
#else
inline void startSwitch(void**, const void*, std::size_t) {}
inline void finishSwitch(void*) {}
#endif

}  // namespace fiber::sanitizer
