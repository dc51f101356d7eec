#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/child.h"
#include "tests/support/fibers.h"

using fiber::Signal;
using testsupport::FiberTest;
using testsupport::FnFiber;
using testsupport::runInChild;

namespace {

// Not null, which the sanitizers would report first, and no guard page.
volatile int* inaccessible() {
    static void* page = mmap(nullptr, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), PROT_NONE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return static_cast<volatile int*>(page);
}

__attribute__((noinline)) unsigned descend(unsigned depth) {
    volatile char frame[1000];
    frame[0] = static_cast<char>(depth);
    return depth ? descend(depth - 1) + frame[0] : 0;  // no tail call
}

// Whether a file that looks like a core (the kernel's `core*`, qemu's
// `qemu_*.core`, valgrind's `vgcore.*`) is in dir; removes them all. The
// directory is on tmpfs where there is one: emulated 32-bit programs cannot
// list directories whose entries have 64-bit offsets, as ext4's do.
bool takeCores(const std::string& dir) {
    bool found = false;
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    while (dirent* entry = readdir(d)) {
        if (!std::strstr(entry->d_name, "core")) continue;
        found = true;
        unlink((dir + "/" + entry->d_name).c_str());
    }
    closedir(d);
    return found;
}

bool coresArePiped() {
    FILE* pattern = std::fopen("/proc/sys/kernel/core_pattern", "r");
    if (!pattern) return false;
    bool piped = std::fgetc(pattern) == '|';
    std::fclose(pattern);
    return piped;
}

// A crash in one fiber while another waits: the report names the signal
// and the crashing fiber, lists both, and the process still dies of it.
TEST_F(FiberTest, CrashesAreReportedWithTheFiberTableAndStillDumpCore) {
    struct Case {
        const char* what;
        void (*crash)();
        int signal;
        const char* firstLine;  // what the report starts with, before the fiber
        bool core;              // whether to ask for a core: one shows it is kept
    };
    const Case cases[] = {
        {"a fault", [] { *inaccessible() = 1; }, SIGSEGV, "fiber crash: SIGSEGV at 0x", true},
        {"abort", [] { std::abort(); }, SIGABRT, "fiber crash: SIGABRT in fiber 0x", false},
        {"an overflow", [] { descend(1000); }, SIGABRT, "fiber stack overflow: fiber 0x", false},
    };
    char dirTemplate[] = "/dev/shm/fiberloop-crash-XXXXXX";
    if (access("/dev/shm", W_OK) != 0) std::memcpy(dirTemplate, "/tmp/", 5);
    ASSERT_TRUE(mkdtemp(dirTemplate)) << dirTemplate;
    std::string dir = dirTemplate;
    for (const Case& c : cases) {
        auto result = runInChild([&] {
            for (int sig : {SIGSEGV, SIGBUS, SIGABRT}) signal(sig, SIG_DFL);  // a sanitizer's
            // Enough to count as dumped; an emulator's own core is cut there.
            rlimit limit = {0, 0};
            getrlimit(RLIMIT_CORE, &limit);
            limit.rlim_cur = c.core ? std::min<rlim_t>(16 << 20, limit.rlim_max) : 0;
            setrlimit(RLIMIT_CORE, &limit);
            if (chdir(dir.c_str()) != 0) _exit(2);
            fiber::reportCrashes();
            Signal never;
            auto* bystander = new FnFiber([&] { fiber::waitFor(&never); });
            bystander->setName("bystander");
            bystander->start();
            auto* crasher = new FnFiber(c.crash, 16 * 1024);
            crasher->setName("crasher");
            crasher->start();
            _exit(1);
        });
        EXPECT_EQ(result.signal, c.signal) << c.what;
        EXPECT_EQ(result.err.rfind(c.firstLine, 0), 0u) << c.what << ":\n" << result.err;
        EXPECT_NE(result.err.find(" \"crasher\""), std::string::npos) << c.what;
        EXPECT_NE(result.err.find("\nFIBER "), std::string::npos) << c.what << ": no table";
        for (const char* row : {"running   16384", "waiting   65536"})
            EXPECT_NE(result.err.find(row), std::string::npos) << c.what << ": " << row;
        EXPECT_NE(result.err.find("bystander                signal 0x"), std::string::npos)
            << c.what << ":\n"
            << result.err;
        EXPECT_NE(result.err.find("\nfibers 3: running 1, "), std::string::npos) << c.what;
        bool cored = takeCores(dir) || result.coreDumped;
        if (c.core && !coresArePiped()) {
            EXPECT_TRUE(cored) << c.what << ": no core";
        }
    }
    rmdir(dir.c_str());
}

// A daemon's standard error that takes nothing more, as when its logger
// stalls, must not keep the crash from ending the process.
TEST_F(FiberTest, ACrashWithAFullStandardErrorStillEndsTheProcess) {
#ifdef FIBERLOOP_UNDER_QEMU
    GTEST_SKIP() << "the emulator itself waits for the full standard error as the process dies";
#endif
    auto result = runInChild(
        [] {
            signal(SIGSEGV, SIG_DFL);  // a sanitizer's
            int ends[2];
            if (pipe(ends) != 0) _exit(2);
            fcntl(ends[1], F_SETFL, O_NONBLOCK);
            while (write(ends[1], "x", 1) == 1) {
            }
            fcntl(ends[1], F_SETFL, 0);  // blocking and full
            dup2(ends[1], STDERR_FILENO);
            fiber::reportCrashes();
            auto* crasher = new FnFiber([] { *inaccessible() = 1; });
            crasher->start();
            _exit(1);
        },
        10);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.signal, SIGSEGV);
}

}  // namespace
