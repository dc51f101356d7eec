#pragma once
// The one routine in assembly, arch/call_in.S.

#ifdef __cplusplus
extern "C" {
#endif

// Enters entry(arg) on a new stack whose top is `top` (a multiple of 16)
// and never returns; entry must not return either. Unwinders and debuggers
// stop at call_in's frame: it is the first frame of every fiber's stack.
void call_in(void* arg, void (*entry)(void*), void* top);

#ifdef __cplusplus
}
#endif
