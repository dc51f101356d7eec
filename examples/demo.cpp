// Three fibers take turns on one thread, then the main fiber joins them.
#include <cstdio>

#include "fiber/fiber.h"

namespace {

class Worker : public fiber::Fiber {
public:
    Worker(const char* name, int turns) : Fiber(64 * 1024), name_(name), turns_(turns) {}

    void run() override {
        for (int turn = 1; turn <= turns_; ++turn) {
            std::printf("%s: turn %d of %d\n", name_, turn, turns_);
            Fiber::yield();
        }
        std::printf("%s: done\n", name_);
    }

private:
    const char* name_;
    int turns_;
};

}  // namespace

int main() {
    fiber::Fiber mainFiber;  // the thread's own stack becomes the main fiber

    const char* names[] = {"ant", "bee", "cat"};
    Worker* workers[3];
    for (int i = 0; i < 3; ++i) {
        workers[i] = new Worker(names[i], i + 2);  // deleted by the library when run returns
        if (!workers[i]->valid()) {
            std::fprintf(stderr, "cannot map a fiber stack\n");
            return 1;
        }
        workers[i]->schedule();
    }

    // Each wait lets the others run. They finish in the order they were
    // made (each takes one turn more), so each is still alive, not yet
    // deleted, when main comes to wait on it.
    for (Worker* w : workers) fiber::waitFor(&w->done);
    std::printf("main: all joined\n");
    return 0;
}
