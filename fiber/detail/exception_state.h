#pragma once
// The C++ runtime keeps, per thread, the exceptions being handled (what
// `throw;` rethrows) and the count of those thrown and not yet caught.
// Fibers share their thread, so each keeps its own copy while others run:
// a fiber that yields inside a catch block rethrows its own exception.

namespace fiber {

// Mirrors the runtime's per-thread record (__cxa_eh_globals) field by field.
struct ExceptionState {
    void* caught = nullptr;
    unsigned int uncaught = 0;
#if defined(__arm__) && !defined(__ARM_DWARF_EH__) && !defined(__USING_SJLJ_EXCEPTIONS__)
    void* propagating = nullptr;  // the ARM EHABI unwinder's own list
#endif
};

}  // namespace fiber
