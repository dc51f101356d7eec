#pragma once
// Runs code that is meant to end the process (fatal errors, failed checks)
// in a forked child and reports what it wrote and how it ended.
#include <functional>
#include <string>

namespace testsupport {

struct ChildResult {
    std::string out;          // everything the child wrote to standard output
    std::string err;          // everything the child wrote to standard error
    int signal = 0;           // the signal that ended it, 0 if it exited
    bool coreDumped = false;  // the kernel wrote (or piped) a core as it ended
    int exitCode = -1;        // its exit status when it exited
    bool timedOut = false;
};

// The child is killed after timeoutSeconds; a hung child is a failure, not a wait.
ChildResult runInChild(const std::function<void()>& body, unsigned timeoutSeconds = 20);

}  // namespace testsupport
