/*
 * Forks, runs the body with its output sent into two pipes, and reads both in the parent until
 * each reaches end of file or the deadline passes. Only then does it reap the child and decode its
 * status. Two limits apply: the child's own alarm, and a parent deadline 2 seconds later for a
 * child that outlives it.
 */
#include "tests/support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/clock.h"

namespace testsupport {

ChildResult runInChild(const std::function<void()>& body, unsigned timeoutSeconds) {
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) std::abort();
    // Buffered text would otherwise be copied by fork and written twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        close(outPipe[1]);
        close(errPipe[1]);
        alarm(timeoutSeconds);
        body();
        std::fflush(nullptr);
        // Skips exit handlers and static destructors inherited from the parent.
        _exit(0);
    }
    // While the parent held a write end, read would never report end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    ChildResult result;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    long long deadline = monotonicMs() + timeoutSeconds * 1000LL + 2000;
    int open = 2;
    while (open > 0) {
        long long left = deadline - monotonicMs();
        if (left <= 0) {
            kill(pid, SIGKILL);
            result.timedOut = true;
            break;
        }
        if (poll(fds, 2, static_cast<int>(left)) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll ignores a negative descriptor.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& p : fds)
        if (p.fd >= 0) close(p.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        result.coreDumped = WCOREDUMP(status);
        if (result.signal == SIGALRM) result.timedOut = true;
    } else if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    }
    return result;
}

}  // namespace testsupport
