#pragma once
// The recording host: a second implementation of host/kel.h for tests
// (target kel_recording). Every runner and handler call is recorded with its
// arguments, in order; nothing happens by itself: tests fire socket
// callbacks, timers, before-sleep hooks and post replies by hand, or run the
// recording loop, whose clock is virtual.
//
// The state is the process's: constructing a ThinRunner (a Looper
// included) starts afresh, and reset() does the same. getRunner() and
// getLooper() follow the real host's rule (the live looper, else the last
// constructed live runner).
#include <string>
#include <vector>

#include "host/kel.h"

namespace kel::recording {

// One recorded call.
struct Call {
    std::string op;  // the member's name: "addSocket", "removeTimer", ...
    int fd = -1;
    void* ctx = nullptr;
    bool withCtx = false;  // changeSocket/removeSocket: the context form
    unsigned int mask = 0;
    unsigned int ticks = 0;
    TimerPtr timer = nullptr;
    unsigned int serial = 0;  // timers: 1 for the first addTimer since the reset, ...
    bool pending = false;     // removeTimer: the timer had not fired nor been removed
    unsigned int id = 0;      // postMessage: the id returned; cancelPost: the argument
    unsigned int ms = 0;
    message msg;  // postMessage, sendMessage: the message; reply: the answer
    // The call as text without pointers, e.g. "addSocket(3, 1)",
    // "changeSocket(3, ctx, 5)", "removeSocket(3)", "addTimer(25) -> #1",
    // "removeTimer(#1)", "addBeforeSleep", "postMessage({to=2}, 250) -> 1",
    // "cancelPost(1)", "reply(1, {})", "sendMessage({to=2})", "shutdown".
    std::string str() const;
};

// Everything recorded since the last reset() or clearCalls().
const std::vector<Call>& calls();
// calls() as text.
std::vector<std::string> log();
void clearCalls();
// Drops all state: calls, registrations, timers, hooks, posts, queued
// messages; the virtual clock returns to 0.
void reset();

struct Socket {
    int fd;
    void* ctx;
    ThinRunner::SocketCallback cb;
    unsigned int mask;
};
// Live socket registrations, in the order they were made.
std::vector<Socket> sockets();
// The union of the masks of fd's registrations; 0 when it has none.
unsigned int socketMask(int fd);
// Calls, as the real runner would, each registration of fd whose mask meets
// events; error or hang-up (8 or 16) reaches all of them as their whole
// mask. Registrations removed meanwhile are skipped, those added meanwhile
// are not called. Returns the number of callbacks made.
int fireSocket(int fd, unsigned int events);

struct PendingTimer {
    TimerPtr handle;
    unsigned int serial;
    void* ctx;
    ThinRunner::TimerCallback cb;
    unsigned int ticks;
};
// Timers that have neither fired nor been removed, in the order added.
std::vector<PendingTimer> timers();
// Fires a pending timer (it is finished before its callback runs); false
// when it is not pending.
bool fireTimer(TimerPtr timer);
// Fires every timer pending now, oldest first; those added meanwhile stay.
int fireTimers();
// Advances the virtual clock by ms and fires the timers then due, earliest
// first. Returns the number fired.
int advance(unsigned int ms);
// Virtual milliseconds since the reset.
unsigned long long now();

// Runs the before-sleep hooks once, in order.
void runBeforeSleep();
std::size_t beforeSleepCount();
// Arguments of the calls that reached the base ThinRunner::sleepTime.
const std::vector<unsigned int>& baseSleepTimeCalls();
// What the base ThinRunner::sleepTime answers; null (the default): its
// argument.
void setBaseSleepTime(unsigned int (*answer)(unsigned int));

struct Post {
    unsigned int id;
    message msg;
    void* ctx;
    Handler::ReplyCallback cb;
    message extra;
    unsigned int ms;
};
// Posts that have neither been answered nor cancelled, in the order made.
std::vector<Post> posts();
// Answers a pending post: its callback runs with reply and second; false
// when it is not pending.
bool replyPost(unsigned int id, const message& reply, const message& second = message());
// The id the next postMessage returns (then counting up); starts at 1.
void setNextPostId(unsigned int id);

// Queues m for the recording loop: runOnce() hands queued messages to the
// looper's dispatchMessage, whose recording body calls the looper's own
// handle().
void queueMessage(const message& m);
std::size_t queuedMessages();

// The twelve values the last Looper was constructed with.
const std::vector<unsigned int>& looperValues();

// The recording loop (ThinRunner::runOnce and run):
//   1. before-sleep hooks; 2. sleepTime(t), t = 0 when messages are queued,
//   else the virtual ms to the earliest timer, else forever; 3. unless the
//   answer is 0 or messages are queued, the clock advances to the earliest
//   timer (no further than the answer) and due timers fire; 4. queued
//   messages are dispatched. run() repeats passes until shutdown(), or until
//   a pass would wait for ever (no timer, no message: only the test could
//   wake it).

}  // namespace kel::recording
