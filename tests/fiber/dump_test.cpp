/*
 * Checks the list of live fibers and the table that dumpFibers writes about them. Fibers are
 * parked on signals, on another fiber's done, on a mutex or on a home-made wait object, and the
 * lines of the table are compared with what stateOf and the objects' addresses say. Where a fiber
 * waits on a test's local, the test wakes it and drains the ring before it returns, as the fiber
 * refers into the test's frame. Fatal errors and a blocked descriptor are tried in a child
 * process, since they end or could hang the process they happen in.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <set>

#include "tests/support/child.h"
#include "tests/support/dump.h"
#include "tests/support/fibers.h"

using fiber::Fiber;
using fiber::FiberState;
using fiber::Signal;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::dumpLines;
using testsupport::dumpText;
using testsupport::FiberTest;
using testsupport::FnFiber;
using testsupport::lineOf;
using testsupport::runInChild;
using testsupport::startFiber;
using testsupport::wordsOf;

namespace {

// A wait object of the application's own, which no describer knows.
class Doorbell : public fiber::Sync {
public:
    // There is one slot: a later sleeper takes the place of an earlier one, which ring() then no
    // longer reaches.
    void addSleeper(fiber::Sleepable* x) override { sleeper = x; }
    // Empties the slot whoever is in it, so with two waiters the order of the wake-ups matters.
    void removeSleeper(fiber::Sleepable*) override { sleeper = nullptr; }
    // The slot is emptied before the wake-up, so that nothing wakeupOn() does to it is overwritten
    // afterwards. With nobody waiting, ring() does nothing.
    void ring() {
        fiber::Sleepable* woken = sleeper;
        sleeper = nullptr;
        if (woken) woken->wakeupOn(this);
    }

private:
    fiber::Sleepable* sleeper = nullptr;
};

// Keeps the object when it finishes, so the finished state stays visible.
class KeptFiber : public FnFiber {
public:
    using FnFiber::FnFiber;
    // Records the state and deletes nothing, so the test owns the object and has to delete it.
    void destroy() override { stateWhenDisposed = fiber::stateOf(*this); }
    // Starts as idle, so that a later value of finished can only come from destroy().
    FiberState stateWhenDisposed = FiberState::idle;
};

std::set<Fiber*> liveFibers() {
    std::set<Fiber*> live;
    // The callback is a captureless lambda, so the set reaches it through the context pointer.
    fiber::forEachFiber([](Fiber* f, void* ctx) { static_cast<std::set<Fiber*>*>(ctx)->insert(f); },
                        &live);
    return live;
}

class DumpTest : public FiberTest {
protected:
    // Fibers left by earlier tests (waiting forever on their statics) stay listed.
    std::set<Fiber*> before = liveFibers();

    // The base fixture is built before `before` is filled, so the main fiber counts among the
    // earlier ones and is left out here.
    std::set<Fiber*> listedNow() {
        std::set<Fiber*> added;
        for (Fiber* f : liveFibers())
            if (!before.count(f)) added.insert(f);
        return added;
    }
};

TEST_F(DumpTest, TheListHoldsExactlyTheFibersNotYetDestroyed) {
    Signal bell;
    Signal other;
    auto* sleeper = new FnFiber([&] { fiber::waitFor(&bell); });
    EXPECT_EQ(listedNow(), (std::set<Fiber*>{sleeper})) << "listed from construction";
    EXPECT_EQ(fiber::stateOf(*sleeper), FiberState::idle);
    sleeper->start();
    Fiber* joiner = startFiber([&] { fiber::waitFor(&sleeper->done); });
    Fiber* either = startFiber([&] { fiber::waitFor(&bell, &other); });
    auto* kept = new KeptFiber([] {});
    // Scheduled after the last start(), which would first run the fibers already on the ring: kept
    // has to be still runnable when its state is checked.
    kept->schedule();
    EXPECT_EQ(listedNow(), (std::set<Fiber*>{sleeper, joiner, either, kept}));
    EXPECT_EQ(fiber::stateOf(*sleeper), FiberState::waiting);
    EXPECT_EQ(fiber::stateOf(*kept), FiberState::runnable);
    EXPECT_EQ(fiber::stateOf(mainFiber), FiberState::running);
    EXPECT_TRUE(liveFibers().count(&mainFiber));

    drain();
    EXPECT_EQ(kept->stateWhenDisposed, FiberState::finished);
    EXPECT_EQ(fiber::stateOf(*kept), FiberState::finished) << "kept by its destroy()";
    bell.wakeupAll();  // the sleeper finishes and its successor deletes it; so does the joiner
    drain();
    EXPECT_EQ(listedNow(), (std::set<Fiber*>{kept}));
    // Neither the kept fiber nor one that never ran is deleted by the library, yet a plain delete
    // must take both off the list.
    delete kept;
    auto* unstarted = new FnFiber([] {});
    delete unstarted;
    EXPECT_EQ(listedNow(), std::set<Fiber*>{});
}

TEST_F(DumpTest, EachFiberHasOneLineThatSaysWhatItWaitsOn) {
    Signal bell;
    Doorbell door;
    Fiber* worker = startFiber([&] { fiber::waitFor(&bell); });
    worker->setName("worker");
    Fiber* joiner = startFiber([&] { fiber::waitFor(&worker->done); });
    Fiber* either = startFiber([&] { fiber::waitFor(&bell, &door); });
    Fiber* visitor = startFiber([&] { fiber::waitFor(&door); });
    visitor->setName("front door");
    // Comes after the last startFiber(), which would have run it to its end instead of leaving it
    // runnable.
    Fiber* ready = testsupport::scheduleFiber([] {});
    int waitingBefore = 0;
    // The summary line also counts waiting fibers left by earlier tests, so their number is taken
    // off before the comparison with 4 below.
    for (Fiber* f : before) waitingBefore += fiber::stateOf(*f) == FiberState::waiting;
    mainFiber.interrupt(6);

    std::string text = dumpText();
    std::vector<std::string> lines = dumpLines(text);
    ASSERT_GE(lines.size(), 7u) << text;
    EXPECT_THAT(lines.front(), StartsWith("FIBER"));
    EXPECT_EQ(wordsOf(lines.front()),
              (std::vector<std::string>{"FIBER", "STATE", "STACK", "USED", "MASK", "PENDING",
                                        "NAME", "WAITS", "ON"}));

    std::string bellText = "signal " + testsupport::addressOf(&bell);
    // Blanks inside a name come out as underscores, so that a line still splits into columns: the
    // namespace here, and "front door" as front_door below.
    std::string doorText = "(anonymous_namespace)::Doorbell " + testsupport::addressOf(&door);
    std::vector<std::string> workerWords = wordsOf(lineOf(text, worker));
    // Nine words: address, state, stack, used, mask, pending and name, then "signal" and its
    // address as the two words of the last column.
    ASSERT_EQ(workerWords.size(), 9u) << text;
    EXPECT_EQ(workerWords[1], "waiting");
    EXPECT_EQ(workerWords[2], "65536");
    EXPECT_EQ(workerWords[3], std::to_string(worker->stackUsed()));
    EXPECT_GT(worker->stackUsed(), 0u);
    EXPECT_EQ(workerWords[4], "0x3");
    EXPECT_EQ(workerWords[5], "0x0");
    EXPECT_EQ(workerWords[6], "worker");
    EXPECT_THAT(lineOf(text, worker), HasSubstr("worker  "));
    EXPECT_THAT(lineOf(text, worker), testing::EndsWith(bellText));
    EXPECT_THAT(lineOf(text, joiner),
                testing::EndsWith("done of worker " + testsupport::addressOf(worker)));
    EXPECT_THAT(lineOf(text, either),
                testing::EndsWith("first of (" + bellText + ", " + doorText + ")"));
    EXPECT_THAT(lineOf(text, visitor), HasSubstr(" front_door "));
    EXPECT_THAT(lineOf(text, visitor), testing::EndsWith(doorText));
    EXPECT_EQ(wordsOf(lineOf(text, ready))[1], "runnable");
    std::vector<std::string> mainWords = wordsOf(lineOf(text, &mainFiber));
    // The main fiber waits on nothing, so its line ends after the name, at seven words, and it has
    // dashes for stack size and use.
    EXPECT_EQ(mainWords, (std::vector<std::string>{testsupport::addressOf(&mainFiber), "running",
                                                   "-", "-", "0x0", "0x6", "main"}));
    // Indexed by the value of FiberState; the summary below reads waiting, idle and finished from
    // places 2, 3 and 4.
    int counts[5] = {};
    for (Fiber* f : liveFibers()) ++counts[static_cast<int>(fiber::stateOf(*f))];
    // The four are worker, joiner, either and visitor.
    EXPECT_EQ(counts[static_cast<int>(FiberState::waiting)] - waitingBefore, 4);
    EXPECT_EQ(lines.back(), "fibers " + std::to_string(liveFibers().size()) +
                                ": running 1, runnable 1, waiting " + std::to_string(counts[2]) +
                                ", idle " + std::to_string(counts[3]) + ", finished " +
                                std::to_string(counts[4]));

    // The door's slot holds the visitor, who came after `either`. It rings before the bell,
    // because `either`, once woken, may withdraw from the door and empty the slot. The bell then
    // wakes worker and `either`, and the worker's end wakes the joiner.
    door.ring();
    bell.wakeupAll();
    drain();
    // Takes back the interrupt(6) above, which nothing in this test receives.
    mainFiber.pendingInterrupts = 0;
}

// Joining a Task reads like joining the fiber itself, so a join deadlock
// can be read off the table.
TEST_F(DumpTest, AFiberJoiningATaskWaitsOnTheDoneOfItsFiber) {
    Signal bell;
    fiber::Task task = fiber::spawn([&] { fiber::waitFor(&bell); }, 64 * 1024, "task");
    Fiber* joiner = startFiber([&] { EXPECT_TRUE(task.join()); });
    EXPECT_THAT(lineOf(dumpText(), joiner),
                testing::EndsWith("done of task " + testsupport::addressOf(task.fiber())));
    // The bell lets the task's fiber finish, and its done wakes the joiner; both must be through
    // before bell and task go out of scope.
    bell.wakeupAll();
    drain();
    EXPECT_TRUE(task.done());
}

// A fiber waiting for a lock names the mutex, so that a lock held across a
// wait that never ends can be read off the table.
TEST_F(DumpTest, AFiberWaitingForAMutexNamesIt) {
    fiber::Mutex mutex;
    // The main fiber takes the lock first, so the waiter stops inside lock() and startFiber()
    // returns with it parked there.
    mutex.lock();
    Fiber* waiter = startFiber([&] {
        mutex.lock();
        mutex.unlock();
    });
    EXPECT_THAT(lineOf(dumpText(), waiter),
                testing::EndsWith("fiber::Mutex " + testsupport::addressOf(&mutex)));
    mutex.unlock();
    drain();
}

TEST_F(DumpTest, FatalErrorsKeepTheirMessageAndAddTheDumpOnStandardError) {
    struct Case {
        const char* message;
        std::function<void()> body;
        const char* stateOfTheLast;
    };
    // In the first case the main fiber waits with nothing else on the ring. In the second it
    // leaves one runnable fiber, which runs, finishes and has no successor.
    Case cases[] = {
        {"ERROR: last fiber goes to sleep",
         [] {
             static Signal never;
             Fiber::current->setName("sleepy");
             fiber::waitFor(&never);
         },
         "waiting"},
        {"ERROR: last active fiber died",
         [] {
             static Signal never;
             testsupport::scheduleFiber([] { Fiber::current->setName("dying"); });
             fiber::waitFor(&never);
         },
         "finished"},
    };
    for (const Case& c : cases) {
        auto result = runInChild(c.body);
        EXPECT_EQ(result.signal, SIGABRT) << c.message;
        // Compared as a whole, so no part of the table may end up on standard output.
        EXPECT_EQ(result.out, std::string(c.message) + "\n");
        std::vector<std::string> lines = dumpLines(result.err);
        // At least the header, one fiber and the summary.
        ASSERT_GE(lines.size(), 3u) << result.err;
        EXPECT_THAT(lines.front(), StartsWith("FIBER")) << result.err;
        // Emulators add a line of their own about the abort.
        EXPECT_THAT(lines, testing::Contains(StartsWith("fibers "))) << result.err;
        EXPECT_THAT(result.err, testing::ContainsRegex(std::string(" ") + c.stateOfTheLast + " "))
            << result.err;
    }
}

// A pipe of one page holding `filler` bytes, so that it takes only what
// fits in the rest of the page.
struct OnePagePipe {
    int read = -1, write = -1;
    // Both ends are non-blocking: a write without room is refused instead of waiting, and drain()
    // can tell that the pipe is empty.
    explicit OnePagePipe(std::size_t filler) {
        int ends[2];
        if (pipe2(ends, O_NONBLOCK) != 0) return;
        read = ends[0];
        write = ends[1];
        // Shrunk before the filler goes in, as a pipe's default capacity is larger and would leave
        // room for more lines.
        fcntl(write, F_SETPIPE_SZ, static_cast<int>(sysconf(_SC_PAGESIZE)));
        std::string bytes(filler, 'x');
        if (::write(write, bytes.data(), bytes.size()) != ssize_t(filler)) ADD_FAILURE();
    }
    ~OnePagePipe() {
        close(read);
        close(write);
    }
    std::string drain() const {
        std::string text;
        char buffer[4096];
        // On an empty pipe the non-blocking read gives -1, which ends the loop.
        for (ssize_t n; (n = ::read(read, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
        return text;
    }
};

TEST_F(DumpTest, ADescriptorThatTakesNothingMoreCannotStopTheProcess) {
    // Blocking and full, as a daemon's stderr becomes when its logger stalls.
    auto result = runInChild(
        [] {
            OnePagePipe full(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
            // Cleared only after the filler is in: from here on a plain write would wait for ever,
            // as nobody reads.
            fcntl(full.write, F_SETFL, 0);
            fiber::dumpFibers(full.write);
            std::printf("returned\n");
            // exit() and not _exit(), so that the buffered "returned" is flushed to the parent.
            std::exit(0);
        },
        10);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.out, "returned\n");
}

TEST_F(DumpTest, LinesTheDescriptorDoesNotTakeAreDroppedWholeAndCounted) {
    Signal bell;
    for (int i = 0; i < 3; ++i) startFiber([&] { fiber::waitFor(&bell); });
    std::vector<std::string> lines = dumpLines(dumpText());
    std::string header = lines.front() + "\n";
    // All lines but the header are dropped, the summary included. With just these three fibers and
    // the main one there are six lines, so the count says 5.
    std::string countLine = "fiber dump: " + std::to_string(lines.size() - 1) + " lines dropped\n";
    // Room for the header and the count, not for any fiber's line between them.
    std::size_t filler =
        static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) - header.size() - countLine.size();
    OnePagePipe narrow(filler);

    fiber::dumpFibers(narrow.write);
    EXPECT_EQ(narrow.drain(), std::string(filler, 'x') + header + countLine);

    fiber::dumpFibers(narrow.write);
    std::vector<std::string> whole = dumpLines(narrow.drain());
    EXPECT_EQ(whole.size(), lines.size()) << "room again: every line, and no count";
    EXPECT_THAT(whole.back(), StartsWith("fibers "));
    bell.wakeupAll();
    drain();
}

}  // namespace
