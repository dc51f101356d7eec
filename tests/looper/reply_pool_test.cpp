// Requests served from fibers of the pool on the real host: fibers are
// reused between requests, bounded when idle, and never shared by two
// requests at once.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "tests/support/looper_fixture.h"

using fiber::Fiber;
using testsupport::LooperTest;

namespace {

constexpr unsigned int servedId = 30;
constexpr unsigned int keyDelay = 1;
constexpr unsigned int keyStack = 2;

// Idle fibers parked in the pool are counted too, so callers compare against a baseline.
int liveFibers() {
    int count = 0;
    fiber::forEachFiber([](Fiber*, void* n) { ++*static_cast<int*>(n); }, &count);
    return count;
}

// Serves each request from a pooled fiber after sleeping keyDelay ms, and
// notes which fiber and stack served it and how the fiber looked.
struct PooledHandler : kel::Handler {
    // The pointers are kept only to be compared: a fiber may have ended by the time a test looks
    // at them.
    struct Service {
        Fiber* fiber;
        void* stack;
        unsigned int stackSize;
        std::uint32_t interrupts;  // pending | received at the start
        std::uint32_t mask;
    };
    std::vector<Service> served;

    void handle(const kel::message& m) override {
        unsigned int stack = m.getUnsigned(keyStack);
        bool taken = fiber::replyFromFiber(
            *this, m,
            [this](const kel::message& r) {
                Fiber* self = Fiber::current;
                // Noted before the sleep and before the leftovers are set, so it shows the fiber
                // as this request received it.
                served.push_back({self, self->stack, self->stackSize,
                                  self->pendingInterrupts | self->receivedInterrupts,
                                  self->interruptMask});
                fiber::msleep(r.getUnsigned(keyDelay));
                // Leftovers a reused fiber must not carry into its next request.
                self->interruptMask = 7;
                self->interrupt(4);
                return r;
            },
            stack ? stack : 64 * 1024);
        ASSERT_TRUE(taken);
    }
};

class ReplyPoolTest : public LooperTest {
protected:
    PooledHandler handler;

    ReplyPoolTest() { looper.addHandler(servedId, &handler); }
    // Each test starts and ends with an empty pool of the default limit.
    void SetUp() override { emptyPool(); }
    // Idle pool fibers are still live, so they are ended before the base fixture closes down.
    void TearDown() override {
        emptyPool();
        LooperTest::TearDown();
    }
    // A limit of 0 tells idle fibers to end, but they need the drain to get there. Only then is
    // the default limit put back.
    void emptyPool() {
        fiber::setReplyPoolLimit(0);
        drain();
        fiber::setReplyPoolLimit(fiber::defaultReplyPoolLimit);
    }

    // A stack of 0 makes the handler ask for its usual 64 * 1024 bytes.
    static kel::message request(unsigned int delayMs, unsigned int stack = 0) {
        kel::message m;
        m.setTo(servedId)
            .setCommand(kel::CmdGet)
            .setUnsigned(keyDelay, delayMs)
            .setUnsigned(keyStack, stack);
        return m;
    }
};

// Also for a stack size that is not a whole number of pages, which the
// fiber rounds up.
TEST_F(ReplyPoolTest, OneFiberServesRequestsInTurnAndLooksNewEachTime) {
    for (unsigned int stack : {0u, 10000u}) {
        SCOPED_TRACE(stack);
        emptyPool();
        handler.served.clear();
        startThenShutdown([&] {
            for (int i = 0; i < 5; ++i)
                EXPECT_FALSE(fiber::exchangeMessage(request(1, stack), 5000).isError());
        });
        ASSERT_TRUE(runLoop());
        ASSERT_EQ(handler.served.size(), 5u);
        for (const auto& service : handler.served) {
            EXPECT_EQ(service.fiber, handler.served[0].fiber);
            EXPECT_EQ(service.stack, handler.served[0].stack) << "the stack was mapped again";
            EXPECT_EQ(service.interrupts, 0u);
            EXPECT_EQ(service.mask, 3u);
        }
        EXPECT_EQ(fiber::replyPoolIdle(), 1u);
    }
}

TEST_F(ReplyPoolTest, ConcurrentRequestsGetFibersOfTheirOwnAndOnlyTheLimitStaysIdle) {
    fiber::setReplyPoolLimit(2);
    // Taken before the clients are spawned, so that later differences count pool fibers alone.
    int baseline = liveFibers();
    int answered = 0;
    for (int i = 0; i < 5; ++i)
        fiber::spawn([&] {
            // Each request sleeps 50 ms in its fiber, so all five overlap and none can use
            // another's fiber.
            answered += !fiber::exchangeMessage(request(50), 5000).isError();
            if (answered == 5) looper.shutdown();
        });
    ASSERT_TRUE(runLoop());
    EXPECT_EQ(answered, 5);
    std::set<Fiber*> fibers;
    for (const auto& service : handler.served) fibers.insert(service.fiber);
    EXPECT_EQ(fibers.size(), 5u);
    // Lets the clients and the surplus pool fibers run to their end. Of the five that served, two
    // stay idle, which gives baseline + 2.
    drain();
    EXPECT_EQ(fiber::replyPoolIdle(), 2u);
    EXPECT_EQ(liveFibers(), baseline + 2) << "the fibers beyond the limit ended";
    fiber::setReplyPoolLimit(0);
    drain();
    EXPECT_EQ(fiber::replyPoolIdle(), 0u);
    EXPECT_EQ(liveFibers(), baseline) << "lowering the limit ends idle fibers";
}

TEST_F(ReplyPoolTest, RequestTakesOnlyAFiberWithItsStackSize) {
    startThenShutdown([&] {
        fiber::exchangeMessage(request(1), 5000);
        // Asks for 128 KiB while a 64 KiB fiber is idle, so a second fiber is made. The third
        // request needs 64 KiB again and gets the first fiber back, leaving two idle.
        fiber::exchangeMessage(request(1, 128 * 1024), 5000);
        fiber::exchangeMessage(request(1), 5000);
    });
    ASSERT_TRUE(runLoop());
    ASSERT_EQ(handler.served.size(), 3u);
    EXPECT_EQ(handler.served[1].stackSize, 128u * 1024);
    EXPECT_NE(handler.served[1].fiber, handler.served[0].fiber);
    EXPECT_EQ(handler.served[2].fiber, handler.served[0].fiber);
    EXPECT_EQ(fiber::replyPoolIdle(), 2u);
}

}  // namespace
