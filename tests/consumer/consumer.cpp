// A program of a project that uses fiberloop, built outside fiberloop's own
// build: it touches all three libraries through the installed headers.
//   consumer          a fiber sleeps, asks a handler, prints the answer
//   consumer misuse   a broken invariant, whose report must name fiber/...
#include <csignal>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "looper/looper.h"

namespace {

constexpr unsigned int echoId = 1;
constexpr unsigned int keyText = 1;

class Echo : public kel::Handler {
public:
    void handle(const kel::message& request) override { reply(request, request); }
};

class Client : public fiber::Fiber {
public:
    Client() : Fiber(64 * 1024) {}
    void run() override {
        fiber::msleep(20);
        kel::message request;
        request.setTo(echoId).setCommand(kel::CmdGet).setString(keyText, "hello");
        kel::message answer = fiber::exchangeMessage(request, 2000);
        std::printf("consumer: %s\n",
                    answer.isError() ? "error reply" : answer.getString(keyText).c_str());
        kel::getLooper()->shutdown();
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    fiber::Fiber mainFiber;
    if (argc > 1 && std::strcmp(argv[1], "misuse") == 0) {
        // ctest counts a death by signal as a failure whatever the report
        // says, so the expected abort ends the process normally.
        std::signal(SIGABRT, [](int) { _exit(0); });
        Client notRunning;
        fiber::Signal never;
        notRunning.waitOn(&never);  // only the running fiber may wait
    }
    fiber::MultifiberLooper looper;
    Echo echo;
    looper.addHandler(echoId, &echo);
    (new Client)->start();
    looper.run();
}
