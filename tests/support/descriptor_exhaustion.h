#pragma once
// Tests that use up the process's descriptors, and the builds where they
// cannot: the test support target says which tools they run under
// (FIBERLOOP_SANITIZE, FIBERLOOP_MEMCHECK).

namespace testsupport {

// Why the descriptors cannot be used up in this build, or null.
inline const char* whyDescriptorsCannotRunOut() {
#if defined(FIBERLOOP_SANITIZE)
    return "the undefined-behaviour checker opens descriptors itself and fails without them";
#elif defined(FIBERLOOP_MEMCHECK)
    return "valgrind keeps descriptors of its own under a lowered limit";
#else
    return nullptr;
#endif
}

}  // namespace testsupport
