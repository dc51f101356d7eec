// Run at configure time: fiber/detail/exception_state.h mirrors the C++ runtime's
// private per-thread exception record, which no header defines, and every
// fiber switch copies it whole. Exits 0 when each mirrored field is the one
// the runtime reads.
#include <cxxabi.h>

#include <exception>
#include <typeinfo>

#include "fiber/detail/exception_state.h"

namespace {

bool matches = true;

void expect(bool condition) { matches = matches && condition; }

fiber::ExceptionState& runtimeRecord() {
    return *reinterpret_cast<fiber::ExceptionState*>(abi::__cxa_get_globals());
}

// Runs while the exception propagates.
struct DuringUnwinding {
    ~DuringUnwinding() {
        fiber::ExceptionState& record = runtimeRecord();
        expect(record.uncaught == 1 && std::uncaught_exceptions() == 1);
        record.uncaught = 5;
        expect(std::uncaught_exceptions() == 5);
        record.uncaught = 1;
#if defined(__arm__) && !defined(__ARM_DWARF_EH__) && !defined(__USING_SJLJ_EXCEPTIONS__)
        expect(record.propagating != nullptr);
#endif
    }
};

// A frame of its own, without a handler: its destructor runs as a cleanup
// while the exception propagates to main.
[[gnu::noinline]] void throwThroughCleanup() {
    DuringUnwinding cleanup;
    throw 7;
}

}  // namespace

int main() {
    expect(runtimeRecord().caught == nullptr && runtimeRecord().uncaught == 0);
    try {
        throwThroughCleanup();
    } catch (int) {
        fiber::ExceptionState& record = runtimeRecord();
        expect(record.caught != nullptr && abi::__cxa_current_exception_type() == &typeid(int));
        void* caught = record.caught;
        record.caught = nullptr;
        expect(abi::__cxa_current_exception_type() == nullptr);
        record.caught = caught;
    }
    expect(runtimeRecord().caught == nullptr && runtimeRecord().uncaught == 0);
    return matches ? 0 : 1;
}
