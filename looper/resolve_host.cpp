/*
 * Converts a numeric address at once on the calling thread; other names go to the offload pool in
 * a heap-allocated LookupJob while the fiber waits under a limit. If the job is back in time, the
 * caller reports its result and deletes it; if not, discard hands that duty to the pool.
 */
#include "looper/resolve_host.h"

#include <errno.h>
#include <netdb.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fiber/wait_ended.h"
#include "looper/detail/rounded_limit.h"
#include "looper/offload.h"

namespace fiber {

namespace {

struct Resolution {
    int status = EAI_FAIL;  // getaddrinfo's result
    int error = 0;          // errno after EAI_SYSTEM
    sockaddr_storage address;
};

Resolution lookUp(const char* name, unsigned short port, int flags) {
    // The largest port, 65535, takes 6 of these bytes with its terminating zero.
    char service[8];
    std::snprintf(service, sizeof service, "%u", unsigned(port));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    Resolution result;
    result.status = getaddrinfo(name, service, &hints, &found);
    // errno is per thread, so a worker's value must travel in the result for report to set it on
    // the fibers' thread.
    result.error = errno;
    if (result.status == 0) {
        std::memset(&result.address, 0, sizeof result.address);
        std::memcpy(&result.address, found->ai_addr, found->ai_addrlen);
        freeaddrinfo(found);
    }
    return result;
}

// On the heap: a caller that gives up leaves it to the pool, which frees it.
struct LookupJob : detail::OffloadJob {
    LookupJob(const char* n, unsigned short p) : name(n), port(p) {
        work = [](OffloadJob* job) noexcept {
            auto* self = static_cast<LookupJob*>(job);
            self->result = lookUp(self->name.c_str(), self->port, AI_ADDRCONFIG);
        };
    }
    std::string name;
    unsigned short port;
    Resolution result;
};

int report(const Resolution& result, sockaddr_storage* out) {
    switch (result.status) {
    case 0: *out = result.address; return 0;
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
        errno = ENOENT;
        break;
    case EAI_AGAIN: errno = EAGAIN; break;
    case EAI_MEMORY: errno = ENOMEM; break;
    case EAI_SYSTEM: errno = result.error; break;
    default: errno = EINVAL; break;
    }
    return -1;
}

}  // namespace

int resolveHost(const char* name, unsigned short port, sockaddr_storage* out,
                unsigned int ms) noexcept {
    if (!name || !*name) {
        errno = EINVAL;
        return -1;
    }
    Resolution numeric = lookUp(name, port, AI_NUMERICHOST);
    // EAI_NONAME means the text is no numeric address; success or another failure is final and
    // needs no worker.
    if (numeric.status != EAI_NONAME) return report(numeric, out);

    auto* job = new LookupJob(name, port);
    detail::submitOffload(job);
    RoundedLimit limit(ms);
    limit.wait(&job->done);
    if (!job->finished) {
        // collect runs on this same thread, so the job cannot come back between the check of
        // finished and this assignment.
        job->discard = [](detail::OffloadJob* abandoned) noexcept {
            delete static_cast<LookupJob*>(abandoned);
        };
        return waitEnded;
    }
    int status = report(job->result, out);
    int error = errno;
    delete job;
    errno = error;
    return status;
}

}  // namespace fiber
