// A small daemon in straight-line code: an echo server on loopback with a
// fiber per connection, clients that talk to it, a message handler that
// answers from a fiber after blocking work, and a clean shutdown on SIGINT
// or SIGTERM. Every blocking call suspends only its own fiber; the host
// loop keeps running.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "looper/looper.h"

namespace {

constexpr unsigned int clockHandlerId = 10;
constexpr unsigned int silentHandlerId = 11;
constexpr unsigned int cmdWhatTime = 1;
constexpr unsigned int keyText = 1;

unsigned long long startMs;

void say(const std::string& line) {
    std::printf("[%5llu ms] %s\n", fiber::nowMs() - startMs, line.c_str());
}

// Answers "what time is it" after a pause, from a fiber of its own.
class ClockHandler : public kel::Handler {
public:
    void handle(const kel::message& request) override {
        fiber::replyFromFiber(*this, request, [](const kel::message&) {
            fiber::msleep(30);  // blocking work: only this fiber waits
            kel::message answer;
            answer.setString(
                keyText, "it is " + std::to_string(fiber::nowMs() - startMs) + " ms past start");
            return answer;
        });
    }
};

// Never answers: the caller's time limit decides.
class SilentHandler : public kel::Handler {
public:
    void handle(const kel::message&) override {}
};

void echo(int connection) {
    char buf[256];
    int n;
    while ((n = fiber::fbread(connection, buf, sizeof buf)) > 0)
        fiber::fbwriteall(connection, buf, n);
    // Through the library: no fiber is left waiting on the number, which
    // accept may hand to the next client at once.
    fiber::fbclose(connection);
}

// Ends when interrupted: accept then returns fiber::waitEnded. The
// connections' fibers belong to a group, so that the shutdown can end and
// join them all.
void serve(int listener, fiber::TaskGroup& connections) {
    for (int connection; (connection = fiber::accept(listener)) >= 0;)
        connections.spawn([connection] { echo(connection); });
}

void client(int number, unsigned short port) {
    int fd = fiber::connectTcp("127.0.0.1", port, 1000);
    if (fd < 0) {
        say("client " + std::to_string(number) + " could not connect");
        return;
    }
    fiber::msleep(10 * number);
    std::string line = "hello from client " + std::to_string(number);
    fiber::fbwriteall(fd, line.data(), line.size());
    std::string echoed(line.size(), '\0');
    int n = fiber::fbreadall(fd, &echoed[0], echoed.size());
    say("client " + std::to_string(number) + " got back \"" + echoed.substr(0, n > 0 ? n : 0) +
        "\"");
    fiber::fbclose(fd);
}

void askTheClocks() {
    kel::message answer =
        fiber::exchangeMessage(kel::message().setTo(clockHandlerId).setCommand(cmdWhatTime), 1000);
    say("clock handler answered: " + answer.getString(keyText));
    kel::message timeout =
        fiber::exchangeMessage(kel::message().setTo(silentHandlerId).setCommand(cmdWhatTime), 100);
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", timeout.errorCode());
    say(std::string("silent handler: ") + (timeout.isError() ? "error reply " : "reply ") + code +
        " after the 100 ms limit");
}

}  // namespace

int main() {
    // Writes to a peer that has gone must fail with EPIPE, not end the process.
    signal(SIGPIPE, SIG_IGN);
    // Blocked from the start, so that they wait for the fiber that takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

    startMs = fiber::nowMs();
    fiber::Fiber mainFiber;
    fiber::MultifiberLooper looper;
    ClockHandler clock;
    SilentHandler silent;
    looper.addHandler(clockHandlerId, &clock);
    looper.addHandler(silentHandlerId, &silent);

    int listener = fiber::listenTcp("127.0.0.1", 0);
    if (listener < 0) {
        std::perror("listen on loopback");
        return 1;
    }
    auto port = static_cast<unsigned short>(fiber::localPort(listener));
    say("echo server listening on 127.0.0.1:" + std::to_string(port));
    fiber::TaskGroup connections;
    fiber::TaskGroup jobs;
    fiber::Task server = fiber::spawn([&] { serve(listener, connections); });
    fiber::Task stopper = fiber::spawn([&] {
        int number = fiber::waitSignal(stopSignals);
        if (number < 0) return;  // interrupted: the work is done
        say(std::string("signal ") + strsignal(number) + ": ending the clients");
        jobs.interruptAll();  // their waits end, and so does the wait for them below
        connections.interruptAll();
    });

    for (int i = 1; i <= 3; ++i) jobs.spawn([i, port] { client(i, port); });
    jobs.spawn(askTheClocks);
    fiber::spawn([&] {
        jobs.joinAll();
        say("clients done; shutting down");
        server.interrupt(1);
        stopper.interrupt(1);
        server.join();
        // Each connection ends once its client has closed it.
        connections.joinAll();
        fiber::fbclose(listener);
        looper.shutdown();
    });
    looper.run();
    say("loop ended");
    return 0;
}
