#pragma once
// The test's side of the fault shim (tests/support/fault_shim.cpp): the
// descriptors a test names get injected failures when the shim is
// preloaded, and nothing happens otherwise.
#include <dlfcn.h>

#include <cstdint>

namespace testsupport {

inline bool faultShimLoaded() { return dlsym(RTLD_DEFAULT, "fiberloop_faults_name") != nullptr; }

// Injected failures for fd until it is closed.
inline void injectFaults(int fd) {
    using Name = void (*)(int, int);
    static auto name = reinterpret_cast<Name>(dlsym(RTLD_DEFAULT, "fiberloop_faults_name"));
    if (name) name(fd, 1);
}

// What the shim has injected so far in this process; 0 without it.
inline std::uint64_t faultsInjected() {
    using Count = std::uint64_t (*)();
    static auto count = reinterpret_cast<Count>(dlsym(RTLD_DEFAULT, "fiberloop_faults_injected"));
    return count ? count() : 0;
}

}  // namespace testsupport
