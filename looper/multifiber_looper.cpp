#include "looper/multifiber_looper.h"

#include <string>

#include "fiber/fiber.h"

namespace fiber {

namespace {

// Chosen while the object is still a MultifiberLooper: a further-derived
// override does not replace the yield before sleep.
void yieldBeforeSleepHook(void* looper) {
    static_cast<MultifiberLooper*>(looper)->MultifiberLooper::yieldBeforeSleep();
}

void writeLoopFigures(DumpLine& out) {
    if (kel::ThinRunner* runner = kel::getRunner()) {
        out.text("; descriptors watched ").number(runner->watchedDescriptors());
        out.text(", timers pending ").number(runner->pendingTimers());
    }
    if (kel::Looper* looper = kel::getLooper()) {
        out.text(", messages queued ").number(looper->queuedMessages());
        out.text(", posts awaiting replies ").number(looper->pendingPosts());
    }
}

// Appends instead of assigning, so text handed over in several pieces ends up whole and in order.
void appendToString(const char* text, std::size_t length, void* dump) {
    static_cast<std::string*>(dump)->append(text, length);
}

}  // namespace

MultifiberLooper::MultifiberLooper(unsigned int v0, unsigned int v1, unsigned int v2,
                                   unsigned int v3, unsigned int v4, unsigned int v5,
                                   unsigned int v6, unsigned int v7, unsigned int v8,
                                   unsigned int v9, unsigned int v10, unsigned int v11)
    : kel::Looper(v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11) {
    // The hook gets this as a void pointer and casts it back to MultifiberLooper, so it must be
    // passed as exactly that type, not as a base pointer.
    static_cast<kel::ThinRunner*>(this)->addBeforeSleep(this, yieldBeforeSleepHook);
    setSummaryWriter(writeLoopFigures);
}

MultifiberLooper::~MultifiberLooper() {}

void MultifiberLooper::handleCmd(const kel::message& m, unsigned int cmd) {
    if (cmd != CmdDumpFibers) {
        kel::Looper::handleCmd(m, cmd);
        return;
    }
    std::string dump;
    writeFiberDump(appendToString, &dump);
    reply(m, kel::message().setString(KeyFiberDump, dump));
}

void MultifiberLooper::dispatchMessage(kel::message& m) {
    // Handlers are the application's: an exception from one ends the
    // process here, as at every other library boundary.
    [&]() noexcept { kel::Looper::dispatchMessage(m); }();
    Fiber::yield();
}

unsigned int MultifiberLooper::sleepTime(unsigned int t) {
    Fiber* loop = Fiber::current;
    // The ring is circular: a fiber whose next is itself is alone on it. With a second fiber
    // there, returning 0 keeps the runner from waiting out t while that fiber could run.
    if (loop->next != loop) return 0;
    return kel::ThinRunner::sleepTime(t);
}

void MultifiberLooper::run() {
    forbidWaits(Fiber::current, "ERROR: a message handler or host callback must not wait");
    kel::Looper::run();
    forbidWaits(nullptr, nullptr);
}

void MultifiberLooper::yieldBeforeSleep() { Fiber::yield(); }

}  // namespace fiber
