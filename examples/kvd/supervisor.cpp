#include "supervisor.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "looper/looper.h"

namespace kvd {

namespace {

// A worker that dies is replaced, unless this many have died within the window.
constexpr unsigned int restartLimit = 5;
constexpr time_t restartWindowSeconds = 60;
// How long the parent waits for its workers to listen (an emulator is slow).
constexpr int startBoundMs = 60000;

// A socket bound to the port and not listening: it keeps the port while
// workers come and go, and no connection is ever queued on it, so closing
// it resets nobody. Returns the descriptor, or -1 with errno.
int reservePort(const std::string& address, unsigned short port) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return errno = EINVAL, -1;
    int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd >= 0 && (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
                    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
                    bind(fd, found->ai_addr, found->ai_addrlen) != 0)) {
        int error = errno;
        close(fd);
        fd = -1;
        errno = error;
    }
    freeaddrinfo(found);
    return fd;
}

time_t nowSeconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec;
}

std::string describeEnd(int status) {
    if (WIFSIGNALED(status))
        return "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

class Supervisor {
public:
    Supervisor(const std::string& address, unsigned short port, WorkerMain worker)
        : address_(address), port_(port), worker_(worker) {}

    int run(unsigned long count, const sigset_t& handled, Announce announce);

private:
    pid_t start(int readyFd);
    bool startAll(unsigned long count);
    bool replaceEnded();
    void passOn(int signo) const;
    int stopAll(int signo);

    std::string address_;
    unsigned short port_;
    WorkerMain worker_;
    pid_t parent_ = getpid();
    int reserved_ = -1;
    std::vector<pid_t> workers_;   // by slot; -1 for none
    std::deque<time_t> restarts_;  // within the window
};

// The ready descriptor of this worker process, for ready().
int readyFd = -1;

void reportReady() {
    if (readyFd < 0) return;
    char ready = 'r';
    if (write(readyFd, &ready, 1) < 0) std::perror("kvd: telling the parent");
    close(readyFd);
    readyFd = -1;
}

pid_t Supervisor::start(int ready) {
    std::fflush(stdout);  // or the child would write the parent's buffered lines again
    pid_t pid = fork();
    if (pid != 0) return pid;
    // The worker ends, draining as on SIGTERM, when the parent dies; if it
    // died before this line, the worker's parent is already another process.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent_) std::_Exit(1);
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_UNBLOCK, &child, nullptr);
    close(reserved_);
    int listener = fiber::listenTcp(address_.c_str(), port_, fiber::PortSharing::shared);
    if (listener < 0) {
        std::fprintf(stderr, "kvd: a worker cannot listen on %s:%u: %s\n", address_.c_str(), port_,
                     std::strerror(errno));
        std::_Exit(1);
    }
    readyFd = ready;
    std::_Exit(worker_(listener, reportReady));
}

// Starts the workers and waits until each listens or one has failed.
bool Supervisor::startAll(unsigned long count) {
    std::vector<pollfd> waiting;
    for (unsigned long i = 0; i < count; ++i) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return std::perror("kvd: pipe"), false;
        pid_t pid = start(ends[1]);
        close(ends[1]);
        if (pid < 0) return close(ends[0]), std::perror("kvd: fork"), false;
        workers_.push_back(pid);
        waiting.push_back({ends[0], POLLIN, 0});
    }
    bool started = true;
    for (unsigned long ready = 0; started && ready < count;) {
        started = poll(waiting.data(), waiting.size(), startBoundMs) > 0;
        for (pollfd& p : waiting) {
            char byte;
            if (!p.revents) continue;
            if (read(p.fd, &byte, 1) != 1) started = false;  // it ended before listening
            ++ready;
            p.fd = -p.fd - 1;  // poll skips it from now on
        }
    }
    for (pollfd& p : waiting) close(p.fd < 0 ? -p.fd - 1 : p.fd);
    if (!started) std::fprintf(stderr, "kvd: a worker did not start\n");
    return started;
}

// Reaps the workers that ended and starts others in their place; false
// when they end too often to go on.
bool Supervisor::replaceEnded() {
    int status = 0;
    for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
        for (std::size_t slot = 0; slot < workers_.size(); ++slot) {
            if (workers_[slot] != pid) continue;
            time_t now = nowSeconds();
            while (!restarts_.empty() && now - restarts_.front() >= restartWindowSeconds)
                restarts_.pop_front();
            restarts_.push_back(now);
            bool again = restarts_.size() <= restartLimit;
            std::fprintf(stderr, "kvd: worker %zu (pid %d) %s; %s\n", slot + 1,
                         static_cast<int>(pid), describeEnd(status).c_str(),
                         again ? "starting another" : "too many restarts, stopping");
            workers_[slot] = again ? start(-1) : -1;
            if (!again) return false;
        }
    }
    return true;
}

void Supervisor::passOn(int signo) const {
    for (pid_t pid : workers_)
        if (pid > 0) kill(pid, signo);
}

int Supervisor::stopAll(int signo) {
    passOn(signo);
    int failures = 0;
    for (pid_t pid : workers_) {
        int status = 0;
        if (pid <= 0) continue;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "kvd: worker (pid %d) %s at the stop\n", static_cast<int>(pid),
                         describeEnd(status).c_str());
            ++failures;
        }
    }
    return failures ? 1 : 0;
}

int Supervisor::run(unsigned long count, const sigset_t& handled, Announce announce) {
    reserved_ = reservePort(address_, port_);
    int bound = reserved_ < 0 ? -1 : fiber::localPort(reserved_);
    if (bound < 0) {
        std::fprintf(stderr, "kvd: cannot listen on %s:%u: %s\n", address_.c_str(), port_,
                     std::strerror(errno));
        return 1;
    }
    port_ = static_cast<unsigned short>(bound);
    // Taken by sigwait, like the others, so that ended workers are noticed.
    sigset_t watched = handled;
    sigaddset(&watched, SIGCHLD);
    sigprocmask(SIG_BLOCK, &watched, nullptr);
    if (!startAll(count)) return stopAll(SIGKILL), 1;
    announce(port_);
    int signo = 0;
    while (sigwait(&watched, &signo) == 0 && signo != SIGINT && signo != SIGTERM) {
        if (signo != SIGCHLD)
            passOn(signo);
        else if (!replaceEnded())
            return stopAll(SIGTERM), 1;
    }
    return stopAll(signo);
}

}  // namespace

int superviseWorkers(const std::string& address, unsigned short port, unsigned long count,
                     const sigset_t& handled, WorkerMain worker, Announce announce) {
    return Supervisor(address, port, worker).run(count, handled, announce);
}

}  // namespace kvd
