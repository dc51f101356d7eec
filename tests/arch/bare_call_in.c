/* A program with neither C library nor start files, linked from nothing
 * but this object and call_in's, so that the linker's ABI checks (the
 * floating-point ABI of MIPS objects, the BTI mark of AArch64 ones) weigh
 * call_in against one object of a chosen ABI and nothing else. _start
 * enters `entered` on a stack of its own through a pointer to call_in, as
 * an indirect call; the process ends with status 0 if the argument came
 * through. */
#include "arch/call_in.h"

static void leave(long status) __attribute__((noreturn));

#if defined(__aarch64__)
static void leave(long status) {
    register long x0 __asm__("x0") = status;
    register long x8 __asm__("x8") = 93; /* exit */
    __asm__ volatile("svc 0" : : "r"(x0), "r"(x8) : "memory");
    __builtin_unreachable();
}
#elif defined(__mips__) && _MIPS_SIM == _ABIO32
static void leave(long status) {
    register long a0 __asm__("$4") = status;
    register long v0 __asm__("$2") = 4001; /* exit */
    __asm__ volatile("syscall" : : "r"(a0), "r"(v0) : "memory");
    __builtin_unreachable();
}
#else
#error "bare_call_in.c knows how to exit on AArch64 and MIPS o32 only"
#endif

static _Alignas(16) char stack[16384];
static int token;

static void entered(void* arg) { leave(arg == &token ? 0 : 1); }

void _start(void) {
    void (*volatile enter)(void*, void (*)(void*), void*) = call_in;
    enter(&token, entered, stack + sizeof stack);
    leave(2);
}
