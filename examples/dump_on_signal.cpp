// A daemon that prints its table of fibers when it receives SIGUSR1.
//
// Signals are blocked and read from a signalfd by a fiber of their own, so
// the dump is written in ordinary fiber code rather than in a signal
// handler. Try it:
//   ./dump_on_signal &
//   kill -USR1 $!     (a table of fibers on standard error)
//   kill $!           (SIGTERM ends the loop)
// With --once it sends itself SIGUSR1, dumps once and ends.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>

#include "looper/looper.h"

namespace {

constexpr unsigned int silentId = 1;

// A fiber that runs a function; the library deletes it when it ends.
class Task : public fiber::Fiber {
public:
    Task(const char* name, std::function<void()> body) : Fiber(64 * 1024), body_(std::move(body)) {
        setName(name);
    }
    void run() override { body_(); }

private:
    std::function<void()> body_;
};

// Takes requests and never answers, so that a client has a reply to wait for.
class SilentHandler : public kel::Handler {
public:
    void handle(const kel::message&) override {}
};

void spawn(const char* name, std::function<void()> body) {
    (new Task(name, std::move(body)))->start();
}

}  // namespace

int main(int argc, char** argv) {
    bool once = argc > 1 && std::strcmp(argv[1], "--once") == 0;
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    int signalFd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    int idle[2];
    if (signalFd < 0 || pipe(idle) != 0) {
        std::perror("dump_on_signal");
        return 1;
    }

    fiber::Fiber mainFiber;
    fiber::MultifiberLooper looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    SilentHandler silent;
    looper.addHandler(silentId, &silent);
    mainFiber.setName("loop");

    int dumps = 0;
    spawn("signals", [&] {
        for (;;) {
            signalfd_siginfo info;
            if (fiber::fbreadall(signalFd, &info, sizeof info) != int(sizeof info)) break;
            if (info.ssi_signo != SIGUSR1) break;
            fiber::dumpFibers(STDERR_FILENO);
            ++dumps;
            if (once) break;
        }
        looper.shutdown();
    });
    // Some work for the table to show.
    spawn("ticker", [] {
        for (;;) fiber::msleep(1000);
    });
    spawn("reader", [&] {
        char byte;
        fiber::fbread(idle[0], &byte, 1);  // nobody writes to the pipe
    });
    spawn("client", [] {
        kel::message request;
        request.setTo(silentId).setCommand(kel::CmdGet);
        fiber::exchangeMessage(request, 60000);
    });
    if (once) {
        spawn("self-signal", [] {
            fiber::msleep(100);
            kill(getpid(), SIGUSR1);
        });
    } else {
        std::fprintf(stderr, "dump_on_signal: kill -USR1 %d for a table of fibers\n",
                     int(getpid()));
    }
    looper.run();
    std::printf("dump_on_signal: loop ended after %d dumps\n", dumps);
    return 0;
}
