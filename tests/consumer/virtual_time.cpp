// A test of a project that uses fiberloop, in the shape of a daemon's own
// tests: a minute's sleep under virtual time, over in an instant.
#include <cstdio>

#include "looper/looper.h"
#include "testing/virtual_time.h"

int main() {
    fiber::Fiber mainFiber;
    fiber::testing::VirtualTime time;
    fiber::MultifiberLooper looper;
    unsigned long long wokeAt = 0;
    fiber::spawn([&] {
        fiber::msleep(60000);
        wokeAt = fiber::nowMs();
        looper.shutdown();
    });
    looper.run();
    std::printf("consumer: woke at %llu ms of virtual time\n", wokeAt);
}
