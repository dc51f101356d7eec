#pragma once
// Work that would block the whole thread (a name lookup, a large file, a
// library without a non-blocking interface) runs on a small pool of worker
// threads, and only the calling fiber waits for it.
//
// offload(fn) runs fn() on a worker and returns its result to the calling
// fiber; the loop and the other fibers run meanwhile. The wait is not
// ended by interrupts: the bits stay pending for the next wait that
// accepts them. fn runs on another thread, so it must not touch the
// library (a Notifier's notify aside) nor data the fibers change without
// a lock of its own; it and its result are moved to the worker and back.
// An exception thrown by fn ends the process, as one thrown anywhere else
// does. Checked errors: calls from a thread other than the fibers' own or
// with no looper, and a pool that could not make its eventfd or its first
// thread.
#include <optional>
#include <type_traits>
#include <utility>

#include "fiber/signal.h"

namespace fiber {

namespace detail {

// What a fiber waits on while its call is out; a dump names it.
struct OffloadDone : Signal {};

// One call handed to the pool. It lives until the pool has given it back:
// on the offloading fiber's stack, or on the heap for a caller that may
// stop waiting (discard then frees it once it is back).
struct OffloadJob {
    void (*work)(OffloadJob* job) noexcept = nullptr;  // on a worker thread
    void (*discard)(OffloadJob* job) noexcept = nullptr;
    OffloadJob* next = nullptr;  // the pool's lists
    OffloadDone done;            // fires when the job is back
    bool finished = false;       // back on the fibers' thread

    OffloadJob() = default;
    OffloadJob(const OffloadJob&) = delete;
    OffloadJob& operator=(const OffloadJob&) = delete;
};

// Queues job for a worker, starting the pool's threads on first use.
void submitOffload(OffloadJob* job) noexcept;
// Blocks the calling fiber until job is back; interrupts stay pending.
void awaitOffload(OffloadJob* job) noexcept;

template <class F, class Result>
struct OffloadCall : OffloadJob {
    explicit OffloadCall(F&& f) : fn(std::move(f)) {
        work = [](OffloadJob* job) noexcept {
            auto* call = static_cast<OffloadCall*>(job);
            call->result.emplace(call->fn());
        };
    }
    F fn;
    std::optional<Result> result;
};

template <class F>
struct OffloadCall<F, void> : OffloadJob {
    explicit OffloadCall(F&& f) : fn(std::move(f)) {
        work = [](OffloadJob* job) noexcept { static_cast<OffloadCall*>(job)->fn(); };
    }
    F fn;
};

}  // namespace detail

// Runs fn() on a worker thread and returns its result, blocking only the
// calling fiber.
template <class F>
std::invoke_result_t<F&> offload(F fn) noexcept {
    using Result = std::invoke_result_t<F&>;
    static_assert(!std::is_reference_v<Result>,
                  "offload returns values: a reference would outlive its thread's use");
    detail::OffloadCall<F, Result> call(std::move(fn));
    detail::submitOffload(&call);
    detail::awaitOffload(&call);
    if constexpr (!std::is_void_v<Result>) return std::move(*call.result);
}

// How many worker threads the pool may run (at least 1; 2 unless set).
// Threads start when work needs them; idle ones beyond a lowered number end.
void setOffloadThreads(unsigned int n) noexcept;

}  // namespace fiber
