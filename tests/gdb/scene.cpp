// Named fibers, each stopped in a different wait, for the debugger to look
// at: `scene [stop|crash] [EXTRA]` starts them, then the fiber "inspector"
// calls sceneReady(), where gdb stops, and either exits or, with crash,
// faults under fiber::reportCrashes() so that the process leaves a core.
// EXTRA more fibers sleep as well (a table of many fibers).
#include <sys/mman.h>
#include <unistd.h>
#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "looper/looper.h"

#if defined(__clang__)
#define SCENE_KEEP __attribute__((noinline))
#else
#define SCENE_KEEP __attribute__((noipa))
#endif

extern "C" SCENE_KEEP void sceneReady() { asm volatile(""); }

namespace {

fiber::Signal bell;
int pipeEnds[2];

// Calls below, so that the sleep is a few frames deep.
SCENE_KEEP int napDeeper(int depth) {
    volatile int napsLeft = depth;
    if (depth > 0) return napDeeper(depth - 1) + napsLeft;
    fiber::msleep(600000);
    return napsLeft;
}

class SceneFiber : public fiber::Fiber {
public:
    SceneFiber(const char* name, void (*body)()) : Fiber(64 * 1024), body(body) { setName(name); }
    void run() override { body(); }

private:
    void (*body)();
};

SceneFiber* sleeper;

SCENE_KEEP void sleepDeep() { napDeeper(3); }

SCENE_KEEP void readPipe() {
    char buffer[16] = "unread";
    fiber::fbread(pipeEnds[0], buffer, sizeof buffer);
    std::printf("%s\n", buffer);
}

SCENE_KEEP void awaitBell() {
    volatile int rings = 7;
    fiber::waitFor(&bell);
    std::printf("%d\n", rings);
}

SCENE_KEEP void joinSleeper() {
    fiber::waitFor(&sleeper->done);
    std::printf("joined\n");  // not a tail call, which would leave no frame of its own
}

SCENE_KEEP void sleepLong() { fiber::msleep(600000); }

bool crash = false;

SCENE_KEEP void inspect() {
    sceneReady();
    if (!crash) _exit(0);
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    crash = argc > 1 && std::strcmp(argv[1], "crash") == 0;
    int extra = argc > 2 ? std::atoi(argv[2]) : 0;
    if (crash) fiber::reportCrashes();
    if (pipe(pipeEnds) != 0) return 1;
    fiber::Fiber mainFiber;
    fiber::MultifiberLooper looper;
    sleeper = new SceneFiber("sleeper", sleepDeep);
    sleeper->start();
    (new SceneFiber("reader", readPipe))->start();
    (new SceneFiber("ringer", awaitBell))->start();
    (new SceneFiber("joiner", joinSleeper))->start();
    for (int i = 0; i < extra; ++i) (new SceneFiber("extra", sleepLong))->start();
    (new SceneFiber("inspector", inspect))->start();
    return 1;
}
