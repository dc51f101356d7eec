// An LD_PRELOAD library that makes system calls fail the ways the kernel
// may: transfers on the descriptors a test names fail with EINTR, with
// EAGAIN when the descriptor is non-blocking, or move fewer bytes than
// asked; epoll_wait is interrupted or reports fewer events; stack mappings
// fail with ENOMEM; signalfd fails with ENFILE for a while (signalfd_ms
// from its first call: a shortage a caller must wait out). Configured by
// FIBERLOOP_FAULTS, for example
//   "seed=3 eintr=0.05 eagain=0.05 short=0.3 epoll=0.1 mmap=0 signalfd_ms=0 sockets=0"
// (rates are fractions of the calls; sockets=1 names every socket, for
// programs that cannot name theirs). At exit it writes what it injected
// to standard error, or "faults: none injected".
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Config {
    std::uint64_t seed = 1;
    double eintr = 0, eagain = 0, shortened = 0, epoll = 0, mmap = 0, signalfdMs = 0;
    bool sockets = false;
};

Config config;
// Word-sized, so 32-bit targets need no atomic library.
std::atomic<unsigned long> draws{0};

enum Kind { Eintr, Eagain, Short, EpollEintr, EpollShort, MmapFailed, SignalfdFailed, kinds };
const char* const kindNames[kinds] = {"EINTR",
                                      "EAGAIN",
                                      "short transfers",
                                      "epoll_wait EINTR",
                                      "epoll_wait short",
                                      "stack mapping failures",
                                      "signalfd failures"};
std::atomic<unsigned long> injected[kinds];

// Descriptors the test named; numbers beyond the table are never faulted.
constexpr int maxNamed = 1 << 16;
std::atomic<bool> named[maxNamed];

// Reproducible for one seed and one order of calls; safe from any thread.
std::uint64_t draw() {
    std::uint64_t x = config.seed * 0x9E3779B97F4A7C15ull +
                      std::uint64_t(draws.fetch_add(1)) * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 31;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 29;
    return x;
}
double nowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

bool happens(double rate) { return rate > 0 && double(draw() >> 11) / double(1ull << 53) < rate; }

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool isNamed(int fd) {
    if (fd < 0 || fd >= maxNamed) return false;
    if (named[fd].load(std::memory_order_relaxed)) return true;
    struct stat st;
    return config.sockets && fd > 2 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool nonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK);
}

// A failure to inject before the call, or 0; for transfers that go ahead,
// the length to ask for in len.
int failure(int fd, std::size_t& len) {
    if (!isNamed(fd)) return 0;
    if (happens(config.eintr)) {
        injected[Eintr]++;
        return EINTR;
    }
    if (happens(config.eagain) && nonBlocking(fd)) {
        injected[Eagain]++;
        return EAGAIN;
    }
    if (len > 1 && happens(config.shortened)) {
        injected[Short]++;
        len = 1 + draw() % (len - 1);
    }
    return 0;
}

double rate(const char* text, const char* key) {
    const char* at = std::strstr(text, key);
    return at ? std::atof(at + std::strlen(key)) : 0;
}

__attribute__((constructor)) void configure() {
    const char* text = std::getenv("FIBERLOOP_FAULTS");
    if (!text) return;
    if (const char* at = std::strstr(text, "seed="))
        config.seed = std::strtoull(at + 5, nullptr, 10);
    config.eintr = rate(text, "eintr=");
    config.eagain = rate(text, "eagain=");
    config.shortened = rate(text, "short=");
    config.epoll = rate(text, "epoll=");
    config.mmap = rate(text, "mmap=");
    config.signalfdMs = rate(text, "signalfd_ms=");
    config.sockets = rate(text, "sockets=") != 0;
}

__attribute__((destructor)) void report() {
    std::uint64_t total = 0;
    char line[512];
    int used =
        std::snprintf(line, sizeof line, "faults: seed %llu:", (unsigned long long)config.seed);
    for (int k = 0; k < kinds; ++k) {
        total += injected[k];
        if (used < int(sizeof line))
            used += std::snprintf(line + used, sizeof line - used, " %llu %s%s",
                                  (unsigned long long)injected[k].load(), kindNames[k],
                                  k + 1 < kinds ? "," : "\n");
    }
    const char* none = "faults: none injected\n";
    if (total == 0)
        std::fputs(none, stderr);
    else
        std::fputs(line, stderr);
}

}  // namespace

extern "C" {

// Faults for fd from now on (on != 0) or no longer; the test side calls it
// through tests/support/faults.h. Closing fd ends them too.
void fiberloop_faults_name(int fd, int on) {
    if (fd >= 0 && fd < maxNamed) named[fd] = on != 0;
}

std::uint64_t fiberloop_faults_injected() {
    std::uint64_t total = 0;
    for (auto& count : injected) total += count;
    return total;
}

ssize_t read(int fd, void* buf, size_t len) {
    static auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    if (int error = failure(fd, len)) return errno = error, -1;
    return real(fd, buf, len);
}

ssize_t write(int fd, const void* buf, size_t len) {
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    if (int error = failure(fd, len)) return errno = error, -1;
    return real(fd, buf, len);
}

ssize_t recv(int fd, void* buf, size_t len, int flags) {
    static auto real = next<ssize_t (*)(int, void*, size_t, int)>("recv");
    if (int error = failure(fd, len)) return errno = error, -1;
    return real(fd, buf, len, flags);
}

ssize_t send(int fd, const void* buf, size_t len, int flags) {
    static auto real = next<ssize_t (*)(int, const void*, size_t, int)>("send");
    if (int error = failure(fd, len)) return errno = error, -1;
    return real(fd, buf, len, flags);
}

int accept4(int fd, sockaddr* addr, socklen_t* addrLen, int flags) {
    static auto real = next<int (*)(int, sockaddr*, socklen_t*, int)>("accept4");
    std::size_t unused = 0;
    if (int error = failure(fd, unused)) return errno = error, -1;
    return real(fd, addr, addrLen, flags);
}

int close(int fd) {
    static auto real = next<int (*)(int)>("close");
    fiberloop_faults_name(fd, 0);
    return real(fd);
}

int signalfd(int fd, const sigset_t* mask, int flags) {
    static auto real = next<int (*)(int, const sigset_t*, int)>("signalfd");
    static const double firstCall = nowMs();
    if (nowMs() - firstCall < config.signalfdMs) {
        injected[SignalfdFailed]++;
        return errno = ENFILE, -1;
    }
    return real(fd, mask, flags);
}

int epoll_wait(int epfd, epoll_event* events, int maxEvents, int timeout) {
    static auto real = next<int (*)(int, epoll_event*, int, int)>("epoll_wait");
    if (happens(config.epoll)) {
        injected[EpollEintr]++;
        return errno = EINTR, -1;
    }
    if (maxEvents > 1 && happens(config.epoll)) {
        injected[EpollShort]++;
        maxEvents = 1 + int(draw() % unsigned(maxEvents - 1));
    }
    return real(epfd, events, maxEvents, timeout);
}

}  // extern "C"

namespace {

// Only stack mappings ask for no reserve; the allocator's own mappings do
// not come through here.
bool failsMapping(int flags) {
    if (!(flags & MAP_NORESERVE) || !(flags & MAP_ANONYMOUS) || !happens(config.mmap)) return false;
    injected[MmapFailed]++;
    errno = ENOMEM;
    return true;
}

}  // namespace

extern "C" {

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
    static auto real = next<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
    return failsMapping(flags) ? MAP_FAILED : real(addr, len, prot, flags, fd, offset);
}

// 32-bit programs built with 64-bit file offsets map through this name.
void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off64_t offset) {
    static auto real = next<void* (*)(void*, size_t, int, int, int, off64_t)>("mmap64");
    return failsMapping(flags) ? MAP_FAILED : real(addr, len, prot, flags, fd, offset);
}

}  // extern "C"
