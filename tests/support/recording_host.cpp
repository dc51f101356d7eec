#include "tests/support/recording_host.h"

#include <algorithm>
#include <deque>
#include <memory>

namespace kel {

struct Timer {
    unsigned int serial;
    void* ctx;
    ThinRunner::TimerCallback cb;
    unsigned int ticks;
    unsigned long long due;  // virtual ms
    // Value of State::passes when the timer was added; fireDue() compares it to hold back timers
    // created within the current pass.
    unsigned long long pass;
    // Cleared on firing or removal. The Timer object itself stays in State::timers until the
    // reset, so its handle can still be looked up.
    bool pending;
};

// The recording host keeps its state process-wide; the runner has none.
struct ThinRunner::Impl {
    bool stopping = false;
    // Set by runOnce() when a pass has no timer, no message and a nonzero sleep answer; it ends
    // run() without a shutdown.
    bool idleForever = false;
};

namespace {

struct Registration {
    recording::Socket socket;
    // Cleared when the registration is removed or the state reset, so that a fireSocket() loop
    // still holding a pointer to it knows to skip it.
    bool live;
};

struct State {
    std::vector<recording::Call> calls;
    // Shared ownership lets a registration outlive its removal while fireSocket() walks its
    // snapshot.
    std::vector<std::shared_ptr<Registration>> sockets;
    std::vector<std::unique_ptr<Timer>> timers;  // every timer since the reset, by serial
    std::vector<std::pair<void*, ThinRunner::HookFunction>> hooks;
    std::vector<recording::Post> posts;
    std::deque<message> queue;
    std::vector<unsigned int> baseSleepCalls;
    std::vector<unsigned int> looperValues;
    unsigned int (*baseSleep)(unsigned int) = nullptr;
    unsigned int nextPostId = 1;
    unsigned long long clock = 0;
    unsigned long long passes = 0;
};

State& state() {
    static State s;
    return s;
}

// Neither pointer owns its object, and both lie outside State, so reset() leaves them alone.
ThinRunner* lastRunner = nullptr;
Looper* liveLooper = nullptr;

// The returned reference points into the calls vector and holds only until the next record() or
// clearCalls(), so callers fill it in at once.
recording::Call& record(const char* op) {
    state().calls.emplace_back();
    state().calls.back().op = op;
    return state().calls.back();
}

// Bits 8 and 16 stand for the whole of 7 before masking. Mask 5 with events 8 gives 5, while mask
// 1 with events 4 gives 0, meaning no callback.
unsigned int deliveredBits(unsigned int mask, unsigned int events) {
    unsigned int bits = events & (8 | 16) ? 7u : events & 7u;
    return mask & bits;
}

// Returns a snapshot in the order added. Callbacks may add timers while a caller iterates over it,
// since growing State::timers moves the owning pointers but not the Timer objects.
std::vector<Timer*> pendingTimers() {
    std::vector<Timer*> out;
    for (auto& t : state().timers)
        if (t->pending) out.push_back(t.get());
    return out;
}

void fire(Timer* t) {
    // Cleared before the callback, so a callback that removes its own timer records it as no
    // longer pending, and nested firing cannot run it twice.
    t->pending = false;
    t->cb(t->ctx);
}

// Fires timers due at the virtual clock that existed before this pass,
// earliest first, equal due times in the order added.
int fireDue(unsigned long long beforePass) {
    std::vector<Timer*> due;
    for (Timer* t : pendingTimers())
        if (t->due <= state().clock && t->pass < beforePass) due.push_back(t);
    // Stability is what keeps equal due times in the order added.
    std::stable_sort(due.begin(), due.end(), [](Timer* a, Timer* b) { return a->due < b->due; });
    int n = 0;
    for (Timer* t : due) {
        // An earlier callback in this loop may have removed or fired this timer.
        if (!t->pending) continue;
        fire(t);
        ++n;
    }
    return n;
}

}  // namespace

ThinRunner* getRunner() { return liveLooper ? static_cast<ThinRunner*>(liveLooper) : lastRunner; }

Looper* getLooper() { return liveLooper; }

// The recording loop's clock.
unsigned long long nowMs() { return state().clock; }

ThinRunner::ThinRunner() : impl_(new Impl) {
    recording::reset();
    lastRunner = this;
}

ThinRunner::~ThinRunner() {
    // An earlier runner that is still alive is not restored; getRunner() then gives null unless a
    // looper is live.
    if (lastRunner == this) lastRunner = nullptr;
    delete impl_;
}

void ThinRunner::addSocket(int fd, void* ctx, SocketCallback cb, unsigned int mask) {
    recording::Call& c = record("addSocket");
    c.fd = fd;
    c.ctx = ctx;
    c.mask = mask;
    state().sockets.push_back(
        std::make_shared<Registration>(Registration{{fd, ctx, cb, mask}, true}));
}

namespace {

// With a context only the oldest match changes, even if fd and ctx were registered twice; without
// one, each registration of fd changes.
void changeMatching(int fd, bool withCtx, void* ctx, unsigned int mask) {
    for (auto& r : state().sockets) {
        if (r->socket.fd != fd || (withCtx && r->socket.ctx != ctx)) continue;
        r->socket.mask = mask;
        if (withCtx) return;
    }
}

// Follows the same matching rule as changeMatching(): the first match with a context, else all of
// fd's registrations.
void removeMatching(int fd, bool withCtx, void* ctx) {
    auto& regs = state().sockets;
    for (auto it = regs.begin(); it != regs.end();) {
        if ((*it)->socket.fd != fd || (withCtx && (*it)->socket.ctx != ctx)) {
            ++it;
            continue;
        }
        (*it)->live = false;
        it = regs.erase(it);
        if (withCtx) return;
    }
}

}  // namespace

void ThinRunner::changeSocket(int fd, unsigned int mask) {
    recording::Call& c = record("changeSocket");
    c.fd = fd;
    c.mask = mask;
    changeMatching(fd, false, nullptr, mask);
}

void ThinRunner::changeSocket(int fd, void* ctx, unsigned int mask) {
    recording::Call& c = record("changeSocket");
    c.fd = fd;
    c.ctx = ctx;
    c.withCtx = true;
    c.mask = mask;
    changeMatching(fd, true, ctx, mask);
}

void ThinRunner::removeSocket(int fd) {
    record("removeSocket").fd = fd;
    removeMatching(fd, false, nullptr);
}

void ThinRunner::removeSocket(int fd, void* ctx) {
    recording::Call& c = record("removeSocket");
    c.fd = fd;
    c.ctx = ctx;
    c.withCtx = true;
    removeMatching(fd, true, ctx);
}

void ThinRunner::forgetSocket(int fd) {
    record("forgetSocket").fd = fd;
    removeMatching(fd, false, nullptr);
}

TimerPtr ThinRunner::addTimer(void* ctx, TimerCallback cb, unsigned int ticks) {
    State& s = state();
    // Timers are not erased before a reset, so size plus one is unique and counts up from 1.
    unsigned int serial = unsigned(s.timers.size() + 1);
    // The cast widens the product to 64 bits, so a large tick count does not wrap at 32 bits.
    s.timers.emplace_back(new Timer{
        serial, ctx, cb, ticks, s.clock + (unsigned long long)ticks * msPerTick, s.passes, true});
    recording::Call& c = record("addTimer");
    c.ctx = ctx;
    c.ticks = ticks;
    c.timer = s.timers.back().get();
    c.serial = serial;
    return s.timers.back().get();
}

void ThinRunner::removeTimer(TimerPtr timer) {
    recording::Call& c = record("removeTimer");
    c.timer = timer;
    bool known = false;
    // Compares addresses before anything is dereferenced. A null or unknown handle is still
    // recorded, but with serial 0, which str() prints as "?".
    for (auto& t : state().timers) known |= t.get() == timer;
    if (known) {
        c.serial = timer->serial;
        c.pending = timer->pending;
        timer->pending = false;
    }
}

void ThinRunner::addBeforeSleep(void* ctx, HookFunction fn) {
    record("addBeforeSleep").ctx = ctx;
    state().hooks.emplace_back(ctx, fn);
}

void ThinRunner::shutdown() {
    record("shutdown");
    impl_->stopping = true;
}

void ThinRunner::run() {
    impl_->idleForever = false;
    // At least one pass runs, even if shutdown() was called beforehand.
    do {
        runOnce();
    } while (!impl_->stopping && !impl_->idleForever);
    // Cleared on the way out so that the same runner can be run again.
    impl_->stopping = false;
}

unsigned int ThinRunner::sleepTime(unsigned int ms) {
    state().baseSleepCalls.push_back(ms);
    return state().baseSleep ? state().baseSleep(ms) : ms;
}

void ThinRunner::runOnce() {
    State& s = state();
    // Taken before the hooks, so timers added by a hook or by sleepTime() carry this number and
    // fail the "less than" test in fireDue() until the next pass.
    unsigned long long pass = ++s.passes;
    recording::runBeforeSleep();
    unsigned int t = forever;
    // Read after the hooks so that timers they add shorten the sleep.
    std::vector<Timer*> pending = kel::pendingTimers();
    unsigned long long earliest = ~0ull;
    for (Timer* p : pending) earliest = std::min(earliest, p->due);
    if (!s.queue.empty()) {
        t = 0;
    } else if (!pending.empty()) {
        // With the clock at 100 and the earliest timer due at 350, t is 250. The cap at forever -
        // 1 keeps a very distant timer distinct from having no timer.
        t = earliest <= s.clock
                ? 0
                : unsigned(std::min<unsigned long long>(earliest - s.clock, forever - 1));
    }
    unsigned int answer = sleepTime(t);
    // The queue is checked again because hooks or sleepTime() run test code. In the example above,
    // an answer of 100 moves the clock to 200 and the timer waits, while an answer of 1000 moves
    // it just to 350.
    if (s.queue.empty() && answer != 0) {
        if (pending.empty()) {
            impl_->idleForever = true;
        } else if (earliest > s.clock) {
            s.clock += std::min<unsigned long long>(earliest - s.clock, answer);
        }
    }
    fireDue(pass);
    // Fixed before dispatching, so messages queued by a handler wait for the next pass.
    std::size_t n = s.queue.size();
    // Messages are dispatched only if this runner is the live looper; otherwise they stay queued.
    Looper* looper =
        liveLooper && static_cast<ThinRunner*>(liveLooper) == this ? liveLooper : nullptr;
    for (std::size_t i = 0; i < n && looper; ++i) {
        // Taken off the queue before dispatch, since the handler may queue more.
        message m = std::move(s.queue.front());
        s.queue.pop_front();
        looper->dispatchMessage(m);
    }
}

// Handler

Handler::~Handler() {}

unsigned int Handler::postMessage(message& m, void* ctx, ReplyCallback cb, const message& extra,
                                  unsigned int ms) {
    State& s = state();
    unsigned int id = s.nextPostId++;
    // Skips 0 on wrap-around: after 4294967295 the next id is 1.
    if (s.nextPostId == 0) s.nextPostId = 1;
    recording::Call& c = record("postMessage");
    c.ctx = ctx;
    c.msg = m;
    c.ms = ms;
    c.id = id;
    s.posts.push_back(recording::Post{id, m, ctx, cb, extra, ms});
    return id;
}

// The callback is dropped without being run. An unknown id is recorded too and changes nothing
// else.
void Handler::cancelPost(unsigned int id) {
    record("cancelPost").id = id;
    auto& posts = state().posts;
    posts.erase(std::remove_if(posts.begin(), posts.end(),
                               [id](const recording::Post& p) { return p.id == id; }),
                posts.end());
}

// Only records the answer; the pending post stays until handleReply() or replyPost() delivers to
// it.
void Handler::reply(const message& request, const message& answer) {
    recording::Call& c = record("reply");
    c.id = request.postId();
    c.msg = answer;
}

// Makes no Call record, and a message whose post id is not pending is ignored.
void Handler::handleReply(const message& m) { recording::replyPost(m.postId(), m); }

// Looper

Looper::Looper(unsigned int v0, unsigned int v1, unsigned int v2, unsigned int v3, unsigned int v4,
               unsigned int v5, unsigned int v6, unsigned int v7, unsigned int v8, unsigned int v9,
               unsigned int v10, unsigned int v11)
    : bus_(nullptr) {
    // The base constructor has already reset the state, so these values survive it.
    state().looperValues = {v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11};
    liveLooper = this;
}

Looper::~Looper() {
    if (liveLooper == this) liveLooper = nullptr;
}

void Looper::sendMessage(message& m) { record("sendMessage").msg = m; }

message Looper::exchangeMessage(message& m, int ms) {
    recording::Call& c = record("exchangeMessage");
    c.msg = m;
    // A negative ms is stored as unsigned, and str() casts it back, so -1 prints as -1.
    c.ms = unsigned(ms);
    return errorMsg(ErrNotSupported, "Looper::exchangeMessage is not offered");
}

void Looper::shutdown() { ThinRunner::shutdown(); }

bool Looper::filterMessage(const message&) { return true; }

void Looper::dispatchMessage(message& m) {
    if (filterMessage(m)) handle(m);
}

bool Looper::canLeave() { return true; }

void Looper::run() {
    // Runs before the first pass, so timers and messages it sets up count towards that pass's
    // sleep time.
    onInit();
    ThinRunner::run();
}

bool Looper::addHandler(unsigned int, Handler*) { return false; }
void Looper::removeHandler(unsigned int) {}
Handler* Looper::findHandler(unsigned int) const { return nullptr; }
unsigned int Looper::id() const {
    // The first constructor value of the most recent Looper, or 0 once a reset has emptied the
    // list.
    return state().looperValues.empty() ? 0 : state().looperValues[0];
}

// Diagnostics, answered from the recorded state

std::size_t ThinRunner::watchedDescriptors() const {
    // Counts distinct descriptors: two contexts on fd 3 and one on fd 4 give 2.
    std::vector<int> fds;
    for (auto& r : state().sockets)
        if (r->live && std::find(fds.begin(), fds.end(), r->socket.fd) == fds.end())
            fds.push_back(r->socket.fd);
    return fds.size();
}

unsigned int ThinRunner::socketMask(int fd, const void* ctx) const {
    unsigned int mask = 0;
    for (auto& r : state().sockets)
        if (r->live && r->socket.fd == fd && r->socket.ctx == ctx) mask |= r->socket.mask;
    return mask;
}

std::size_t ThinRunner::pendingTimers() const { return kel::pendingTimers().size(); }

// Gives 0 for null, finished and already due timers. The handle is dereferenced without a lookup,
// so it must come from after the last reset.
unsigned int ThinRunner::msUntil(TimerPtr timer) const {
    if (!timer || !timer->pending || timer->due <= state().clock) return 0;
    return static_cast<unsigned int>(timer->due - state().clock);
}

std::size_t Looper::queuedMessages() const { return state().queue.size(); }

std::size_t Looper::pendingPosts() const { return state().posts.size(); }

// Leaves "to" untouched when the id is not pending.
bool Looper::postDestination(unsigned int id, unsigned int& to) const {
    for (const recording::Post& p : state().posts)
        if (p.id == id) {
            to = p.msg.to();
            return true;
        }
    return false;
}

// The test interface

namespace recording {

std::string Call::str() const {
    std::string s = op;
    auto timerName = [this] { return "#" + std::to_string(serial); };
    if (op == "addSocket") {
        s += "(" + std::to_string(fd) + ", " + std::to_string(mask) + ")";
    } else if (op == "changeSocket") {
        s += "(" + std::to_string(fd) + (withCtx ? ", ctx, " : ", ") + std::to_string(mask) + ")";
    } else if (op == "removeSocket") {
        s += "(" + std::to_string(fd) + (withCtx ? ", ctx)" : ")");
    } else if (op == "forgetSocket") {
        s += "(" + std::to_string(fd) + ")";
    } else if (op == "addTimer") {
        s += "(" + std::to_string(ticks) + ") -> " + timerName();
    } else if (op == "removeTimer") {
        s += "(" + (serial ? timerName() : std::string("?")) + ")";
    } else if (op == "postMessage") {
        s += "(" + msg.str() + ", " + std::to_string(ms) + ") -> " + std::to_string(id);
    } else if (op == "cancelPost") {
        s += "(" + std::to_string(id) + ")";
    } else if (op == "reply") {
        s += "(" + std::to_string(id) + ", " + msg.str() + ")";
    } else if (op == "sendMessage") {
        s += "(" + msg.str() + ")";
    } else if (op == "exchangeMessage") {
        s += "(" + msg.str() + ", " + std::to_string(int(ms)) + ")";
    }
    return s;
}

const std::vector<Call>& calls() { return state().calls; }

std::vector<std::string> log() {
    std::vector<std::string> out;
    for (const Call& c : state().calls) out.push_back(c.str());
    return out;
}

void clearCalls() { state().calls.clear(); }

void reset() {
    State& s = state();
    // Must precede the assignment, which drops the list: a fireSocket() in progress keeps its own
    // pointers and would otherwise go on calling these registrations.
    for (auto& r : s.sockets) r->live = false;
    s = State();
}

std::vector<Socket> sockets() {
    std::vector<Socket> out;
    for (auto& r : state().sockets) out.push_back(r->socket);
    return out;
}

unsigned int socketMask(int fd) {
    unsigned int mask = 0;
    for (auto& r : state().sockets)
        if (r->socket.fd == fd) mask |= r->socket.mask;
    return mask;
}

// For masks 1 and 4 on one fd, events 1 calls only the first, while events 8 calls both, with 1
// and 4.
int fireSocket(int fd, unsigned int events) {
    std::vector<std::shared_ptr<Registration>> snapshot;
    for (auto& r : state().sockets)
        if (r->socket.fd == fd) snapshot.push_back(r);
    int n = 0;
    for (auto& r : snapshot) {
        // The mask is read just before each call, so a changeSocket() made by an earlier callback
        // already applies.
        unsigned int got = deliveredBits(r->socket.mask, events);
        if (!r->live || got == 0) continue;
        r->socket.cb(r->socket.ctx, fd, got);
        ++n;
    }
    return n;
}

std::vector<PendingTimer> timers() {
    std::vector<PendingTimer> out;
    for (Timer* t : pendingTimers())
        out.push_back(PendingTimer{t, t->serial, t->ctx, t->cb, t->ticks});
    return out;
}

// Ignores the due time and leaves the clock where it is.
bool fireTimer(TimerPtr timer) {
    for (Timer* t : pendingTimers()) {
        if (t == timer) {
            fire(t);
            return true;
        }
    }
    return false;
}

// Goes by the order added, not by due time, and does not move the clock.
int fireTimers() {
    int n = 0;
    for (Timer* t : pendingTimers()) {
        if (!t->pending) continue;
        fire(t);
        ++n;
    }
    return n;
}

int advance(unsigned int ms) {
    // The clock jumps the whole way first. With timers due at 10 and 30, advance(50) from 0 fires
    // both in that order, each seeing now() as 50, and a timer added by a callback counts from 50.
    state().clock += ms;
    // The largest value lets timers from the current pass through as well.
    return fireDue(~0ull);
}

unsigned long long now() { return state().clock; }

void runBeforeSleep() {
    auto& hooks = state().hooks;
    // Indexing survives the vector growing when a hook adds another, and the count fixed at the
    // start leaves the new one for the next round.
    for (std::size_t i = 0, n = hooks.size(); i < n; ++i) hooks[i].second(hooks[i].first);
}

std::size_t beforeSleepCount() { return state().hooks.size(); }

const std::vector<unsigned int>& baseSleepTimeCalls() { return state().baseSleepCalls; }

void setBaseSleepTime(unsigned int (*answer)(unsigned int)) { state().baseSleep = answer; }

std::vector<Post> posts() { return state().posts; }

bool replyPost(unsigned int id, const message& reply, const message& second) {
    auto& posts = state().posts;
    auto it = std::find_if(posts.begin(), posts.end(), [id](const Post& p) { return p.id == id; });
    if (it == posts.end()) return false;
    // Copied and erased before the callback, which may itself post or cancel; a second reply to
    // the same id returns false.
    Post p = *it;
    posts.erase(it);
    p.cb(p.ctx, reply, second);
    return true;
}

void setNextPostId(unsigned int id) { state().nextPostId = id; }

void queueMessage(const message& m) { state().queue.push_back(m); }

std::size_t queuedMessages() { return state().queue.size(); }

const std::vector<unsigned int>& looperValues() { return state().looperValues; }

}  // namespace recording

}  // namespace kel
