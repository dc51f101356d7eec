#pragma once
// The host event runner and message looper. One thread runs everything:
// the loop, its callbacks and message handlers. Nothing here is thread-safe.
#include <cstddef>

#include "host/commands.h"
#include "host/error.h"
#include "host/message.h"
#include "host/policies.h"

namespace kel {

namespace detail {
class MessagePhase;
class MessageBus;
}  // namespace detail

// A host timer's handle: one word, copied by value, never null while the
// timer is live. The runner recycles handles: give removeTimer only a timer
// whose callback has not come and that has not been removed.
struct Timer;
using TimerPtr = Timer*;

// Readiness bits of socket masks and events (the values of POLLIN, POLLPRI
// and POLLOUT). Other bits of a mask are ignored.
enum Readiness : unsigned int { Readable = 1, Urgent = 2, Writable = 4 };

// The event runner: epoll (level-triggered) for descriptors, one-shot
// timers in ticks of 10 ms on CLOCK_MONOTONIC (or a test's virtual clock:
// nowMs()), and before-sleep hooks.
//
// One pass of the loop, in this order:
//   1. the before-sleep hooks, in the order they were added; when nothing
//      was queued before them, the messages they queued (Looper only), so
//      that a fiber's exchanges are answered before the wait;
//   2. sleepTime(t), with t the milliseconds until the next timer is due
//      (rounded up; 0 when a timer or a message is due or shutdown() was
//      called in this pass or before it, forever when there is nothing to
//      wait for); the wait lasts at most the smaller of t and the answer;
//   3. registration changes are applied to epoll, and the runner waits;
//   4. descriptor callbacks, in the order epoll reported the descriptors and
//      for each descriptor in the order its registrations were made;
//   5. the timers that were due when this phase began, earliest first,
//      timers due together in the order they were added;
//   6. the looper's queued messages (Looper only).
//
// Guarantees:
//   - no callback runs inside the call that installs it; a timer added in a
//     pass fires in a later pass, even with 0 ticks;
//   - callbacks may add, change and remove any registration or timer, their
//     own included;
//   - after removeSocket or removeTimer no callback comes for it, even when
//     its event was collected in the same pass;
//   - a registration made during a pass receives no event collected before it
//     existed.
//
// Several registrations of one descriptor coexist; epoll watches the union
// of their masks and each callback gets only the bits of its own mask. Error
// and hang-up conditions reach every registration of the descriptor as all
// the bits of its own mask, so whoever waits makes the system call and sees
// the error or the end of file.
class ThinRunner {
public:
    using SocketCallback = void (*)(void* ctx, int fd, unsigned int events);
    using TimerCallback = void (*)(void* ctx);
    using HookFunction = void (*)(void* ctx);

    // No time limit: what sleepTime receives and may answer to wait until an
    // event comes.
    static constexpr unsigned int forever = 0xFFFFFFFFu;
    static constexpr unsigned int msPerTick = 10;

    // A runner with nothing registered. It becomes what getRunner() returns
    // (the last one constructed) until it is destroyed.
    ThinRunner();
    ThinRunner(const ThinRunner&) = delete;
    ThinRunner& operator=(const ThinRunner&) = delete;

    // Watches fd for the conditions of mask: cb(ctx, fd, events) comes from
    // the loop whenever one holds (one that held before the call included),
    // until the registration is removed. Several registrations of one fd,
    // also with one context, are separate. A negative fd, like a number that
    // is not open, counts as always ready (all bits of the mask): its owner
    // makes the system call and sees EBADF.
    //
    // A number closed and given to another file (by accept, say) while
    // registrations of the old file remain, or after they ended: epoll
    // forgets the old file, and the runner watches the new one for every
    // registration of the number at most about a tenth of a second after
    // the first one added or changed after the reuse (what epoll reports
    // meanwhile is delivered at once). While a duplicate of the old file
    // stays open, its events reach the number's registrations, and the new
    // file is watched within about 10 s. The old file's registrations get
    // the new file's events; only forgetSocket before the close avoids all
    // of this.
    void addSocket(int fd, void* ctx, SocketCallback cb, unsigned int mask);
    // Replaces the mask of every registration of fd.
    void changeSocket(int fd, unsigned int mask);
    // Replaces the mask of the oldest registration of fd made with ctx.
    void changeSocket(int fd, void* ctx, unsigned int mask);
    // Ends every registration of fd. With two owners on one descriptor this
    // ends the other owner's registration too, whose wake-up is then lost:
    // owners that share a descriptor use the context form.
    void removeSocket(int fd);
    // Ends the oldest registration of fd made with ctx.
    void removeSocket(int fd, void* ctx);
    // Ends every registration of fd and makes the runner let go of the
    // number now: call it right before closing fd. Interest outlives the
    // registrations otherwise, so that registrations that come and go cost
    // no system call; a number closed without it is watched anew as
    // addSocket says.
    void forgetSocket(int fd);

    // cb(ctx) comes once, from the loop, no sooner than ticks * 10 ms from
    // now, and always in a later pass. Never returns null.
    TimerPtr addTimer(void* ctx, TimerCallback cb, unsigned int ticks);
    // Cancels a timer whose callback has not come; inside that timer's own
    // callback it does nothing.
    void removeTimer(TimerPtr timer);

    // fn(ctx) runs at the start of every pass, before the runner waits.
    // Hooks stay for the runner's lifetime.
    void addBeforeSleep(void* ctx, HookFunction fn);

    // Makes no callback; registrations and timers are dropped.
    virtual ~ThinRunner();
    // Makes run() return after the current pass (or after the next pass
    // when it is not running). Safe from callbacks and fibers.
    virtual void shutdown();
    // Runs passes until shutdown().
    virtual void run();
    // Asked once a pass before the wait, with the milliseconds the runner
    // would wait (forever: no timer pending); the runner waits no longer
    // than the answer, 0 = do not wait. The default answers ms.
    virtual unsigned int sleepTime(unsigned int ms);

    // One pass of the loop, as listed above; run() repeats it.
    void runOnce();

    // What the runner holds now, for diagnostics (the fiber dump).
    // Descriptors with at least one registration.
    std::size_t watchedDescriptors() const;
    // The union of the masks of fd's registrations made with ctx; 0 when none.
    unsigned int socketMask(int fd, const void* ctx) const;
    // Timers whose callback has neither come nor been cancelled.
    std::size_t pendingTimers() const;
    // Milliseconds until a pending timer is due, rounded up; 0 once it is due.
    unsigned int msUntil(TimerPtr timer) const;
    // Aborts with a message when the runner's descriptor bookkeeping
    // disagrees with itself (debug builds check it after every wait).
    void checkInvariants() const;

protected:
    // For a runner that also delivers messages (Looper): phase runs last in
    // every pass; null removes it.
    void setMessagePhase(detail::MessagePhase* phase);
    // Descriptor events one wait collects at most; 0, the default, makes
    // room for every watched descriptor.
    void setMaxEventsPerWait(unsigned int n);
    // How far apart, at least, the runner asks epoll whether numbers whose
    // registrations came within held interest still name the watched file
    // (0: before every wait, which then does not block until it has).
    void setRecheckDelay(unsigned int ms);
    // shutdown() was called since run() last returned.
    bool stopRequested() const;
    // What run() does as it returns: the next run() goes on until the next shutdown().
    void clearStopRequest();

private:
    struct Impl;
    Impl* impl_;
};

// A message handler. Requests reach it through handle() -> handleCmd() ->
// the cmd... operation of their command; it answers with reply(), at once or
// later (from a fiber, say). The default cmd... bodies answer cmdUnknown's
// error reply.
class Handler {
public:
    // The post's callback: the reply (an error reply when the post's time
    // limit passed or its destination is unknown) and the extra message
    // given to postMessage.
    using ReplyCallback = void (*)(void* ctx, const message& reply, const message& extra);
    // The id postMessage returns when nothing could be posted.
    static constexpr unsigned int noPost = 0xFFFFFFFFu;

    Handler();
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;
    // Cancels this handler's pending posts and unregisters it from the
    // looper.
    virtual ~Handler();

    // Persistence: there is no persisted state; the defaults do nothing.
    virtual void loadPermData(const message& data);
    virtual void savePermData(message& data);

    // Entry of every delivered request: CmdBrkpath goes to handleBrkpath,
    // every other command to handleCmd(m, m.command()).
    virtual void handle(const message& m);
    // A path to a peer broke. The default does nothing.
    virtual void handleBrkpath(const message& m);
    // The reply to one of this handler's posts; the default runs the post's
    // callback. Not called for cancelled posts.
    virtual void handleReply(const message& m);
    // Hands m to the cmd... operation of cmd (KeyObject, KeyFirst and
    // KeyCount fields give their arguments); CmdShutdown, CmdDisconnected and
    // unknown codes go to cmdUnknown.
    virtual void handleCmd(const message& m, unsigned int cmd);
    virtual void cmdGetPolicies(const message& m);
    virtual void cmdGet(const message& m);
    virtual void cmdSet(const message& m);
    virtual void cmdGetObj(const message& m, unsigned int object);
    virtual void cmdSetObj(const message& m, unsigned int object);
    virtual void cmdGetAll(const message& m, unsigned int first, unsigned int count);
    virtual void cmdAddObj(const message& m);
    virtual void cmdRemoveObj(const message& m, unsigned int object);
    virtual void cmdMoveObj(const message& m, unsigned int object);
    // Replies errorMsg(ErrUnknownCommand, "unknown command <cmd>").
    virtual void cmdUnknown(const message& m, unsigned int cmd);
    // Replies an empty message and shuts the process's looper down.
    virtual void cmdShutdown(const message& m);
    // There are no subscriptions on this bus: the default answers false.
    virtual bool shouldNotify(const message& subscription, const message& change);
    virtual void subscribed(const message&) {}
    virtual void unsubscribed(const message&) {}
    // A peer has gone; the default answers cmdUnknown.
    virtual void cmdDisconnected(const message& m);
    virtual message getObject(unsigned int) { return message(); }
    // Asked by the looper before a request is delivered here.
    virtual bool checkPolicy(const message& m) { return policies_.is_allowed(m); }

    // Queues a copy of m for the handler m.to() of the process's looper.
    // cb(ctx, reply, extra) comes exactly once, from the loop, unless the
    // post is cancelled: with the first reply, or with
    // errorMsg(ErrTimeout, "") once ms milliseconds have passed
    // without one (ms 0: no limit), counted from the end of the message
    // phase that follows the post. Returns the post's id, never 0 or
    // noPost, or noPost (and no callback) when no looper exists.
    unsigned int postMessage(message& m, void* ctx, ReplyCallback cb, const message& extra,
                             unsigned int ms);
    // No callback for the post id comes afterwards. Unknown ids are ignored.
    void cancelPost(unsigned int id);
    // Answers request with answer. Nothing happens when request awaits no
    // reply (it was sent with sendMessage) or its post has ended.
    void reply(const message& request, const message& answer);

    // The commands this handler accepts (checkPolicy).
    kel::policies& policy() { return policies_; }

private:
    kel::policies policies_;
};

// The process's message looper: a runner that also delivers messages between
// handlers registered under ids. The looper itself is registered under its
// own id. Messages are queued and dispatched in the last phase of a pass,
// each through dispatchMessage; replies go back to the posting handler's
// handleReply. Messages are dispatched in the order they were queued. A
// phase dispatches those queued when it begins and goes on with those
// queued while it runs (replies, and the requests of the fibers they wake)
// until the queue is empty, but at most 32 times as many as it began with
// plus 256; the rest wait for the next pass.
class Looper : public Handler, public ThinRunner {
public:
    // The twelve configuration values; all zeros is a valid configuration:
    //   id                  the looper's own handler id on the bus
    //   maxMessagesPerPass  messages dispatched in one pass at most, those
    //                       queued during the phase included (0: the
    //                       bound above)
    //   maxEventsPerWait    descriptor events collected by one wait
    //                       (0: as many as descriptors are watched)
    //   reserved3..11       no meaning; pass 0
    // Becomes what getLooper() and getRunner() return until destroyed.
    Looper(unsigned int id, unsigned int maxMessagesPerPass, unsigned int maxEventsPerWait,
           unsigned int reserved3, unsigned int reserved4, unsigned int reserved5,
           unsigned int reserved6, unsigned int reserved7, unsigned int reserved8,
           unsigned int reserved9, unsigned int reserved10, unsigned int reserved11);
    // Queued messages and pending posts are dropped without callbacks.
    ~Looper() override;

    // No persisted state: nothing to load or save.
    void loadPermData(const message& data) override;
    void savePermData(message& data) override;
    // Adds the looper's own commands: CmdShutdown -> cmdShutdown,
    // CmdDisconnected -> cmdDisconnected; the rest as Handler::handleCmd.
    void handleCmd(const message& m, unsigned int cmd) override;
    // No connections on an in-process bus: replies an empty message.
    void cmdDisconnected(const message& m) override;

    // Queues a copy of m for m.to() without a reply; a message for an unknown
    // destination is dropped. The queue has no bound: a burst holds memory
    // until it is dispatched, and gives it back then (at the peak of a
    // burst of a million, about 180 bytes a message and 270 a post
    // awaiting its reply).
    virtual void sendMessage(message& m);
    // The host's own blocking exchange is not offered (it would stop the
    // loop): returns errorMsg(ErrNotSupported, ...) and sends nothing.
    // Fibers use fiber::exchangeMessage.
    virtual message exchangeMessage(message& m, int ms);
    void shutdown() override;
    // Runs once when run() starts, before the first pass. Does nothing.
    virtual void onInit() {}
    // Asked for every request before routing; false refuses it (a post gets
    // errorMsg(ErrNotAllowed, ...)). The default accepts all.
    virtual bool filterMessage(const message& m);
    // Called by the loop for each queued message: a reply goes to its
    // poster's handleReply; a request to its destination's handle() (an
    // unknown destination answers errorMsg(ErrNoDestination, ...), a refused
    // one errorMsg(ErrNotAllowed, ...)).
    virtual void dispatchMessage(message& m);
    // Asked after a pass once shutdown() was called; run() returns when it
    // answers true (the default). While it answers false, passes wait for
    // events, timers and messages as usual, so a loop draining its work
    // does not spin. It is also asked before a pass would wait, so that a
    // drain finished just then (by a fiber in a before-sleep hook) ends
    // run() in that pass instead of after the next event.
    virtual bool canLeave();
    // onInit(), then passes until shutdown() and canLeave().
    void run() override;

    // Registers h under id; false (and no change) when id is taken. h is
    // not owned; it unregisters itself when destroyed.
    bool addHandler(unsigned int id, Handler* h);
    void removeHandler(unsigned int id);
    // The handler registered under id, or null.
    Handler* findHandler(unsigned int id) const;
    unsigned int id() const;

    // What the bus holds now, for diagnostics (the fiber dump).
    // Messages queued and not yet dispatched, replies included.
    std::size_t queuedMessages() const;
    // Posts whose callback has not come and that are not cancelled.
    std::size_t pendingPosts() const;
    // The destination of pending post id; false when id is not pending.
    bool postDestination(unsigned int id, unsigned int& to) const;

private:
    detail::MessageBus* bus_;
};

// The process's runner: the live looper's runner base, else the last
// constructed live ThinRunner; null when none exists.
ThinRunner* getRunner();
// Milliseconds of the clock the runner's timers run on: CLOCK_MONOTONIC,
// or a virtual clock from 0 while a test installs one.
unsigned long long nowMs();
// The process's live looper, or null.
Looper* getLooper();

}  // namespace kel
