// A small daemon in straight-line code: an echo server on loopback with a
// fiber per connection, clients that talk to it, and a message handler that
// answers from a fiber after blocking work. Every blocking call suspends
// only its own fiber; the host loop keeps running.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <time.h>

#include "looper/looper.h"

namespace {

using fiber::Fiber;

constexpr unsigned int clockHandlerId = 10;
constexpr unsigned int silentHandlerId = 11;
constexpr unsigned int cmdWhatTime = 1;
constexpr unsigned int keyText = 1;

long long startMs;

long long nowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

void say(const std::string& line) { std::printf("[%5lld ms] %s\n", nowMs() - startMs, line.c_str()); }

// A fiber that runs a function; the library deletes it when it ends.
class Task : public Fiber {
public:
    template <typename F>
    explicit Task(F body) : Fiber(64 * 1024), body_(body) {}
    void run() override { body_(); }

private:
    std::function<void()> body_;
};

template <typename F>
Fiber* go(F body) {
    auto* task = new Task(body);
    task->start();
    return task;
}

// Answers "what time is it" after a pause, from a fiber of its own.
class ClockHandler : public kel::Handler {
public:
    void handle(const kel::message& request) override {
        fiber::replyFromFiber(*this, request, [](const kel::message&) {
            fiber::msleep(30);  // blocking work: only this fiber waits
            kel::message answer;
            answer.setString(keyText, "it is " + std::to_string(nowMs() - startMs) + " ms past start");
            return answer;
        });
    }
};

// Never answers: the caller's time limit decides.
class SilentHandler : public kel::Handler {
public:
    void handle(const kel::message&) override {}
};

int listenOnLoopback(unsigned short* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0) return -1;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

void echo(int connection) {
    char buf[256];
    int n;
    while ((n = fiber::fbread(connection, buf, sizeof buf)) > 0) fiber::fbwriteall(connection, buf, n);
    // Through the library: no fiber is left waiting on the number, which
    // accept may hand to the next client at once.
    fiber::fbclose(connection);
}

void serve(int listener) {
    for (;;) {
        fiber::SocketEvent ready(listener, 1);
        fiber::waitFor(&ready);
        int connection = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
        if (connection >= 0) go([connection] { echo(connection); });
    }
}

// A non-blocking connect finishes when the socket turns writable; only
// this fiber waits for it.
bool connectTo(int fd, unsigned short port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno != EINPROGRESS) return false;
    fiber::SocketEvent connected(fd, 4);
    fiber::waitFor(&connected);
    int error = 0;
    socklen_t length = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

void client(int number, unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (!connectTo(fd, port)) {
        say("client " + std::to_string(number) + " could not connect");
        fiber::fbclose(fd);
        return;
    }
    fiber::msleep(10 * number);
    std::string line = "hello from client " + std::to_string(number);
    fiber::fbwriteall(fd, &line[0], line.size());
    std::string echoed(line.size(), '\0');
    int n = fiber::fbreadall(fd, &echoed[0], echoed.size());
    say("client " + std::to_string(number) + " got back \"" + echoed.substr(0, n > 0 ? n : 0) + "\"");
    fiber::fbclose(fd);
}

void askTheClocks() {
    kel::message question;
    question.setTo(clockHandlerId).setCommand(cmdWhatTime);
    kel::message answer = fiber::exchangeMessage(question, 1000);
    say("clock handler answered: " + answer.getString(keyText));
    kel::message unanswered;
    unanswered.setTo(silentHandlerId).setCommand(cmdWhatTime);
    kel::message timeout = fiber::exchangeMessage(unanswered, 100);
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", timeout.errorCode());
    say(std::string("silent handler: ") + (timeout.isError() ? "error reply " : "reply ") + code +
        " after the 100 ms limit");
}

}  // namespace

int main() {
    // Writes to a peer that has gone must fail with EPIPE, not end the process.
    signal(SIGPIPE, SIG_IGN);
    startMs = nowMs();
    Fiber mainFiber;
    fiber::MultifiberLooper looper;
    ClockHandler clock;
    SilentHandler silent;
    looper.addHandler(clockHandlerId, &clock);
    looper.addHandler(silentHandlerId, &silent);

    unsigned short port = 0;
    int listener = listenOnLoopback(&port);
    if (listener < 0) {
        std::perror("listen on loopback");
        return 1;
    }
    say("echo server listening on 127.0.0.1:" + std::to_string(port));
    go([listener] { serve(listener); });

    // Fibers are deleted when they end, so they are counted rather than joined one by one.
    int running = 4;
    fiber::Signal allDone;
    auto finished = [&] {
        if (--running == 0) allDone.wakeupAll();
    };
    for (int i = 1; i <= 3; ++i)
        go([i, port, &finished] {
            client(i, port);
            finished();
        });
    go([&finished] {
        askTheClocks();
        finished();
    });
    go([&] {
        while (running) fiber::waitFor(&allDone);
        say("all clients done; shutting down");
        looper.shutdown();
    });
    looper.run();
    say("loop ended");
    return 0;
}
