#pragma once
// Tells valgrind where fiber stacks are, so that memcheck follows switches
// between them instead of reporting every access after one. Outside
// valgrind a client request costs a few instructions; where its header is
// not installed, nothing at all.
#include <cstddef>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define FIBER_VALGRIND_STACKS 1
#endif

namespace fiber::valgrind {

#ifdef FIBER_VALGRIND_STACKS
// The requests expand to nothing on processors valgrind does not know.
inline unsigned registerStack([[maybe_unused]] void* bottom, [[maybe_unused]] std::size_t size) {
    return VALGRIND_STACK_REGISTER(bottom, static_cast<char*>(bottom) + size);
}
inline void deregisterStack([[maybe_unused]] unsigned id) { VALGRIND_STACK_DEREGISTER(id); }
#else
inline unsigned registerStack(void*, std::size_t) { return 0; }
inline void deregisterStack(unsigned) {}
#endif

}  // namespace fiber::valgrind
