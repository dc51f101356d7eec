/*
 * Passes jobs from the fibers' thread to detached workers and back. submit queues a job under the
 * lock and may start a thread; a worker runs the job unlocked, lists it as finished and signals
 * the eventfd; the loop then calls collect, which marks the job finished and either discards it or
 * wakes its fiber. The lock guards both lists and the thread counts, while outstanding_ and the
 * finished flags are touched on the fibers' thread alone.
 */
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>

#include "fiber/describe.h"
#include "fiber/detail/check.h"
#include "fiber/detail/interrupts_held.h"
#include "fiber/detail/owner_thread.h"
#include "host/kel.h"
#include "looper/detail/wakeup_fd.h"
#include "looper/offload.h"

namespace fiber {

namespace {

using detail::OffloadJob;

bool describeOffload(const Sync* s, DumpLine& out) {
    if (!dynamic_cast<const detail::OffloadDone*>(s)) return false;
    out.text("offload to a worker thread");
    return true;
}

[[maybe_unused]] const bool described = addSyncDescriber(describeOffload);

// First in, first out, through the jobs' own links.
class JobList {
public:
    bool empty() const { return !head_; }
    void push(OffloadJob* job) {
        job->next = nullptr;
        *tail_ = job;
        tail_ = &job->next;
    }
    // The list must not be empty, as head_ is followed unchecked.
    OffloadJob* pop() {
        OffloadJob* job = head_;
        head_ = job->next;
        // Otherwise tail_ would still point into the popped job, which may soon be gone.
        if (!head_) tail_ = &head_;
        return job;
    }
    // Takes every job, leaving the list empty; returns the first.
    OffloadJob* takeAll() {
        OffloadJob* all = head_;
        head_ = nullptr;
        tail_ = &head_;
        return all;
    }

private:
    OffloadJob* head_ = nullptr;
    // The link that the next push fills: head_ itself while the list is empty, else the last job's
    // next.
    OffloadJob** tail_ = &head_;
};

class OffloadPool {
public:
    static OffloadPool& get() {
        // Never destroyed: its workers are detached and may outlive main.
        static OffloadPool* pool = new OffloadPool;
        return *pool;
    }

    void submit(OffloadJob* job) {
        if (wakeup_.fd() < 0) misuse("fiber::offload could not make its eventfd");
        if (!kel::getRunner())
            misuse("fiber::offload called with no looper to hand the result back");
        // Watched only while jobs are out, so an idle pool keeps the loop idle.
        if (outstanding_++ == 0)
            kel::getRunner()->addSocket(wakeup_.fd(), this, collect, kel::Readable);
        std::unique_lock<std::mutex> guard(lock_);
        queued_.push(job);
        ++queuedCount_;
        // Compared with the queue length because a notified worker counts as idle until it has the
        // lock again: with one idle worker and two jobs queued, 1 < 2 starts another. At the limit
        // of 2 threads, a third job just stays queued.
        if (idle_ < queuedCount_ && threads_ < wanted_) startThread();
        guard.unlock();
        workAvailable_.notify_one();
    }

    void setThreads(unsigned int n) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            wanted_ = n;
        }
        workAvailable_.notify_all();
    }

private:
    OffloadPool() = default;

    // With the lock held.
    void startThread() {
        // Workers take no signals: the process's handlers and signalfd waits
        // belong to the fibers' thread.
        sigset_t all, previous;
        sigfillset(&all);
        // A new thread inherits its creator's mask, so everything is blocked around pthread_create
        // and the old mask is restored right after.
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        int failed = pthread_create(&thread, &attributes, runWorker, this);
        pthread_attr_destroy(&attributes);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        // A failed start is fatal only when there is no worker at all; otherwise a running one
        // gets to the queued job later.
        if (!failed)
            ++threads_;
        else if (!threads_)
            misuse("fiber::offload could not start a worker thread");
    }

    static void* runWorker(void* pool) {
        static_cast<OffloadPool*>(pool)->work();
        return nullptr;
    }

    void work() {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            // A surplus worker leaves only when the queue is empty. With 3 idle threads and
            // wanted_ lowered to 1, the first two to wake end, and the third sees 1 <= 1 and waits
            // again.
            while (queued_.empty() && threads_ <= wanted_) {
                ++idle_;
                workAvailable_.wait(guard);
                --idle_;
            }
            if (queued_.empty()) break;
            OffloadJob* job = queued_.pop();
            --queuedCount_;
            guard.unlock();
            job->work(job);
            guard.lock();
            finished_.push(job);
            wakeup_.wake();
        }
        --threads_;
    }

    // On the fibers' thread, from the loop.
    static void collect(void* pool, int, unsigned int) {
        auto* self = static_cast<OffloadPool*>(pool);
        // Drained before the list is taken: a job finished in between is collected now and at
        // worst causes one empty pass. In the other order its wake-up could be swallowed and its
        // fiber left waiting.
        self->wakeup_.drain();
        OffloadJob* job;
        {
            std::lock_guard<std::mutex> guard(self->lock_);
            job = self->finished_.takeAll();
        }
        while (job) {
            // Read first, because discard may free the job.
            OffloadJob* next = job->next;
            job->finished = true;
            if (--self->outstanding_ == 0) kel::getRunner()->removeSocket(self->wakeup_.fd(), self);
            if (job->discard)
                job->discard(job);
            else
                job->done.wakeupAll();
            job = next;
        }
    }

    WakeupFd wakeup_;
    unsigned int outstanding_ = 0;  // submitted and not yet collected; the fibers' thread only

    std::mutex lock_;  // guards what follows
    std::condition_variable workAvailable_;
    JobList queued_;
    unsigned int queuedCount_ = 0;
    JobList finished_;
    unsigned int threads_ = 0;
    unsigned int idle_ = 0;
    unsigned int wanted_ = 2;
};

}  // namespace

namespace detail {

void submitOffload(OffloadJob* job) noexcept {
    checkOwnerThread("fiber::offload");
    OffloadPool::get().submit(job);
}

void awaitOffload(OffloadJob* job) noexcept {
    // The loop leaves only after collect has set finished: offload keeps the job on the calling
    // fiber's stack, which must stay in place while a worker uses it.
    InterruptsHeld held;
    while (!job->finished) held.wait(&job->done);
}

}  // namespace detail

void setOffloadThreads(unsigned int n) noexcept {
    checkOwnerThread("fiber::setOffloadThreads");
    if (!n) misuse("fiber::setOffloadThreads given 0 threads");
    OffloadPool::get().setThreads(n);
}

}  // namespace fiber
