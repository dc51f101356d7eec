// The descriptor registry, the transfer events and the fb functions against
// the recording host: the exact host calls of each case, with readiness
// reports fired by hand. Descriptors are real where a system call is made.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/kel.h"
#include "looper/looper.h"
#include "tests/support/child.h"
#include "tests/support/fibers.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/recording_host.h"
#include "tests/support/socket_pair.h"

using fiber::Fiber;
using fiber::FSock;
using fiber::SocketReadEvent;
using fiber::SocketWriteEvent;
using fiber::Sync;
using testsupport::Probe;
using testsupport::runInChild;
using testsupport::startFiber;
using Log = std::vector<std::string>;

namespace {

// Builds the expected log text for real descriptors, whose number is not known until the test
// runs: with descriptor 12, "addSocket(" + n(a) + ", 1)" becomes "addSocket(12, 1)".
std::string n(int fd) { return std::to_string(fd); }

class RegistryTest : public testsupport::RecordingRunnerTest {
protected:
    static constexpr int fd = 7;  // for cases that make no system call

    // Looks up with find, so asking about an absent number gives null and leaves the registry as
    // it was. The checks for an empty registry and for exact key lists depend on that.
    static FSock* record(int fd) {
        auto found = FSock::fsocks.find(fd);
        return found == FSock::fsocks.end() ? nullptr : found->second;
    }
};

// For cases whose transfer step makes a real read or write. The code under test works on sv[0]
// while the test feeds or empties sv[1] directly. Data written to sv[1] wakes nobody by itself; a
// wait still ends through fireSocket.
class RegistryIoTest : public RegistryTest {
protected:
    testsupport::SocketPair sv;
};

TEST_F(RegistryTest, RecordIsSharedByItsWaitObjectsAndGoesWithTheLast) {
    {
        // The reference count follows the scopes: 1 with the reader alone, 2 while the writer is
        // alive, 1 again after it, and then the record is gone.
        SocketReadEvent r(fd);
        ASSERT_NE(record(fd), nullptr);
        EXPECT_EQ(record(fd)->refs, 1);
        {
            SocketWriteEvent w(fd);
            EXPECT_EQ(w.s, r.s);
            EXPECT_EQ(r.s->refs, 2);
        }
        EXPECT_EQ(r.s->refs, 1);
    }
    // Asked by number, because r and its pointer to the record no longer exist here.
    EXPECT_EQ(record(fd), nullptr);
    EXPECT_TRUE(FSock::fsocks.empty());
    EXPECT_EQ(calls(), Log{}) << "wait objects that never wait make no host call";
}

TEST_F(RegistryTest, RegistryIsOrderedBySignedNumberAndHoldsOnlyLiveRecords) {
    // Collects the keys in iteration order, so comparing the vectors checks the order of the
    // registry as well as its contents.
    auto numbers = [] {
        std::vector<int> seen;
        for (const auto& entry : FSock::fsocks) seen.push_back(entry.first);
        return seen;
    };
    {
        // Constructed out of order on purpose: 40, -2, 3, -7, 0. Comparing the numbers as unsigned
        // would put -7 and -2 behind 40.
        SocketReadEvent high(40), negative(-2), low(3), lowest(-7), zero(0);
        EXPECT_EQ(numbers(), (std::vector<int>{-7, -2, 0, 3, 40}));
        EXPECT_EQ(FSock::fsocks.size(), 5u);
        {
            // A second object for -7 joins the existing record; its end must drop one reference
            // and not the entry.
            SocketWriteEvent sharing(-7);
            EXPECT_EQ(sharing.s, lowest.s);
            EXPECT_EQ(record(-7), lowest.s);
        }
        EXPECT_EQ(record(-7), lowest.s) << "still bound to its reader";
        EXPECT_EQ(record(5), nullptr) << "a number between two records";
        EXPECT_EQ(record(41), nullptr) << "a number beyond the highest";
    }
    EXPECT_TRUE(numbers().empty());
    {
        SocketReadEvent again(3);
        EXPECT_EQ(numbers(), std::vector<int>{3}) << "erased places are not visited";
    }
}

TEST_F(RegistryTest, MaskFollowsTheWaitingReaderAndWriter) {
    SocketReadEvent r(fd);
    SocketWriteEvent w(fd);
    // A Probe takes the place of a sleeping fiber and notes in wokenBy which object woke it, so a
    // wait can be followed without running any fiber.
    Probe reader, writer;
    r.addSleeper(&reader);
    // The last argument is the mask of occupied slots: 1 for a waiting reader, 4 for a waiting
    // writer, 5 for both.
    EXPECT_EQ(calls(), Log{"addSocket(7, 1)"});
    // The log prints a later context as the bare word "ctx", so the pointer itself has to be
    // compared separately.
    EXPECT_EQ(kel::recording::sockets().at(0).ctx, r.s) << "the record is the context";
    w.addSleeper(&writer);
    EXPECT_EQ(calls(), Log{"changeSocket(7, ctx, 5)"});

    // The return value counts the callbacks that the report reached. Reporting 1 under mask 5
    // empties the read slot, which narrows the mask to 4.
    EXPECT_EQ(kel::recording::fireSocket(fd, 1), 1);
    EXPECT_EQ(reader.wokenBy, std::vector<Sync*>{&r});
    EXPECT_TRUE(writer.wokenBy.empty());
    EXPECT_EQ(r.up, nullptr);
    EXPECT_FALSE(r.broken);
    EXPECT_EQ(calls(), Log{"changeSocket(7, ctx, 4)"});

    // The last waiter leaves here, so the mask would become 0; that is expressed as a removal and
    // not as a change to 0.
    EXPECT_EQ(kel::recording::fireSocket(fd, 4), 1);
    EXPECT_EQ(writer.wokenBy, std::vector<Sync*>{&w});
    EXPECT_FALSE(w.broken);
    EXPECT_EQ(calls(), Log{"removeSocket(7, ctx)"});
    EXPECT_EQ(kel::recording::socketMask(fd), 0u);
}

TEST_F(RegistryTest, BothDirectionsReadyWakeTheReaderFirstAndEndTheRegistrationOnce) {
    SocketReadEvent r(fd);
    SocketWriteEvent w(fd);
    // The writer starts waiting before the reader, so the trace at the end shows the order of
    // waking and not the order of starting.
    startFiber([&] {
        fiber::waitFor(&w);
        trace.push_back("writer");
    });
    startFiber([&] {
        fiber::waitFor(&r);
        trace.push_back("reader");
    });
    EXPECT_EQ(calls(), (Log{"addSocket(7, 4)", "changeSocket(7, ctx, 5)"}));
    kel::recording::fireSocket(fd, 5);
    // Both slots are emptied before the host is told, so no changeSocket to mask 4 appears between
    // the two wake-ups.
    EXPECT_EQ(calls(), Log{"removeSocket(7, ctx)"});
    // The report just makes the fibers ready to run; their code after waitFor, and so the trace,
    // comes with the drain.
    drain();
    EXPECT_EQ(trace, (testsupport::Trace{"reader", "writer"}));
}

TEST_F(RegistryTest, ReportsForNoWaitingSlotChangeNothing) {
    SocketReadEvent r(fd);
    Probe reader;
    r.addSleeper(&reader);
    calls();
    // Only the read slot is occupied: writability, urgency and unknown bits
    // concern nobody.
    for (unsigned int events : {4u, 2u, 0u, 8u | 16u | 64u}) {
        // Calls the record's callback directly, so these bits arrive even though the registered
        // mask is 1.
        r.s->socketCb(fd, events);
        EXPECT_EQ(calls(), Log{}) << "events " << events;
        EXPECT_TRUE(reader.wokenBy.empty()) << "events " << events;
        EXPECT_EQ(r.up, &reader);
    }
    // The probe is declared after r and so destroyed before it. With the wait left open, the
    // destructor of r would wake a probe that no longer exists.
    r.removeSleeper(&reader);
}

TEST_F(RegistryTest, NewcomerDisplacesTheHolderWithoutAHostCall) {
    SocketReadEvent first(fd), second(fd);
    Probe a, b;
    first.addSleeper(&a);
    EXPECT_EQ(calls(), Log{"addSocket(7, 1)"});
    // The mask stays 1 when one reader replaces another, so the host has nothing to learn.
    second.addSleeper(&b);
    EXPECT_EQ(calls(), Log{});
    EXPECT_EQ(a.wokenBy, std::vector<Sync*>{&first}) << "woken with the holder itself";
    EXPECT_EQ(first.up, nullptr);
    EXPECT_FALSE(first.broken);
    EXPECT_EQ(first.s->onRead, &second);

    // The displaced object may wait again, and then displaces the newcomer.
    first.addSleeper(&a);
    EXPECT_EQ(b.wokenBy, std::vector<Sync*>{&second});
    EXPECT_EQ(first.s->onRead, &first);
    EXPECT_EQ(calls(), Log{});
    kel::recording::fireSocket(fd, 1);
    // One wake-up from being displaced and one from the report; b was already woken when it lost
    // the slot and gets nothing from the report.
    EXPECT_EQ(a.wokenBy.size(), 2u);
    EXPECT_EQ(calls(), Log{"removeSocket(7, ctx)"});
}

TEST_F(RegistryTest, SameObjectWaitsAgainAfterItsWaitEnded) {
    SocketReadEvent r(fd);
    Probe x;
    // Each round empties the record's last slot, so the second wait has to register with addSocket
    // again and cannot use changeSocket.
    for (int round = 0; round < 2; ++round) {
        r.addSleeper(&x);
        kel::recording::fireSocket(fd, 1);
    }
    EXPECT_EQ(x.wokenBy.size(), 2u);
    EXPECT_EQ(calls(), (Log{"addSocket(7, 1)", "removeSocket(7, ctx)", "addSocket(7, 1)",
                            "removeSocket(7, ctx)"}));
}

TEST_F(RegistryTest, WithdrawalMarksBrokenAndNarrowsWithoutWaking) {
    SocketReadEvent r(fd);
    SocketWriteEvent w(fd);
    Probe reader, writer;
    r.addSleeper(&reader);
    w.addSleeper(&writer);
    calls();
    // Withdrawal sets broken, while a wait ended by readiness leaves it false; this is how the two
    // endings can be told apart afterwards. The mask goes from 5 to 1 here and to a removal with
    // the reader.
    w.removeSleeper(&writer);
    EXPECT_TRUE(w.broken);
    EXPECT_EQ(w.up, nullptr);
    EXPECT_EQ(calls(), Log{"changeSocket(7, ctx, 1)"});
    r.removeSleeper(&reader);
    EXPECT_TRUE(r.broken);
    EXPECT_EQ(calls(), Log{"removeSocket(7, ctx)"});
    EXPECT_TRUE(reader.wokenBy.empty());
    EXPECT_TRUE(writer.wokenBy.empty());
    // A new wait clears the mark.
    r.addSleeper(&reader);
    EXPECT_FALSE(r.broken);
    // Ends the wait while the probe is still alive, since r outlives it.
    r.removeSleeper(&reader);
}

TEST_F(RegistryTest, DestroyingAWaitingObjectWakesItsSleeperBeforeLeavingTheSlot) {
    Probe x;
    // A start value that onWake has to replace: 99 at the end would mean that the probe was never
    // woken.
    std::size_t callsAtWake = 99;
    x.onWake = [&](Sync*) { callsAtWake = kel::recording::calls().size(); };
    Sync* object = nullptr;
    {
        SocketWriteEvent w(fd);
        // Keeps the address for the comparison after the scope; it is compared and not
        // dereferenced, because w is gone by then.
        object = &w;
        w.addSleeper(&x);
        // Empties the log, so a count of 0 inside onWake proves that the sleeper was woken before
        // removeSocket was called.
        calls();
    }
    EXPECT_EQ(x.wokenBy, std::vector<Sync*>{object});
    EXPECT_EQ(callsAtWake, 0u) << "woken before the removal";
    EXPECT_EQ(calls(), Log{"removeSocket(7, ctx)"});
    EXPECT_EQ(record(fd), nullptr);
}

TEST_F(RegistryTest, WaitForEitherDirectionLeavesBothSlotsWhenOneIsReady) {
    SocketReadEvent r(fd);
    SocketWriteEvent w(fd);
    Sync* result = nullptr;
    // The members enter their slots in argument order, which gives mask 1 first and then 5.
    startFiber([&] { result = fiber::waitFor(&r, &w); });
    EXPECT_EQ(calls(), (Log{"addSocket(7, 1)", "changeSocket(7, ctx, 5)"}));
    kel::recording::fireSocket(fd, 1);
    // The composite leaves the writer while the reader is still in its slot.
    EXPECT_EQ(calls(), (Log{"changeSocket(7, ctx, 1)", "removeSocket(7, ctx)"}));
    drain();
    EXPECT_EQ(result, &r);
    EXPECT_FALSE(r.broken);
    // The writer did not fire but was withdrawn by the composite, hence the broken mark on w and
    // none on r.
    EXPECT_TRUE(w.broken);
    EXPECT_EQ(r.s->onRead, nullptr);
    EXPECT_EQ(r.s->onWrite, nullptr);
    EXPECT_EQ(kel::recording::socketMask(fd), 0u);
}

TEST_F(RegistryTest, WaitForEitherDirectionWithBothReadyTakesTheReader) {
    SocketReadEvent r(fd);
    SocketWriteEvent w(fd);
    Sync* result = nullptr;
    startFiber([&] { result = fiber::waitFor(&r, &w); });
    calls();
    // Read readiness is handled first and makes the composite withdraw the writer, so the write
    // bit of the same report finds an empty slot. The host calls are therefore the same as for a
    // report of 1.
    kel::recording::fireSocket(fd, 5);
    EXPECT_EQ(calls(), (Log{"changeSocket(7, ctx, 1)", "removeSocket(7, ctx)"}));
    drain();
    EXPECT_EQ(result, &r);
    EXPECT_TRUE(w.broken);
}

// A member given twice reaches the composite twice when it fires; the
// second call finds the composite idle and must not leave the registry again.
TEST_F(RegistryTest, RepeatedMemberBesideARegistryWaitLeavesTheRegistryOnce) {
    fiber::Signal twice;
    SocketReadEvent r(fd);
    Sync* result = nullptr;
    startFiber([&] { result = fiber::waitFor(&twice, &twice, &r); });
    EXPECT_EQ(calls(), Log{"addSocket(7, 1)"});
    twice.wakeupAll();
    EXPECT_EQ(calls(), Log{"removeSocket(7, ctx)"});
    drain();
    EXPECT_EQ(result, &twice);
    // The signal ended the wait, so r was withdrawn and not served.
    EXPECT_TRUE(r.broken);
    EXPECT_EQ(r.s->onRead, nullptr);
    EXPECT_EQ(kel::recording::socketMask(fd), 0u);
}

TEST_F(RegistryTest, BreakEndsTheReaderAndTheWriterWithOneRemoval) {
    int readResult = 0, writeResult = 0;
    char buf[8] = {};
    startFiber([&] {
        readResult = fiber::fbread(fd, buf, sizeof buf);
        trace.push_back("reader");
    });
    startFiber([&] {
        writeResult = fiber::fbwrite(fd, buf, sizeof buf);
        trace.push_back("writer");
    });
    EXPECT_EQ(calls(), (Log{"addSocket(7, 1)", "changeSocket(7, ctx, 5)"}));
    // Unlike two separate withdrawals, which would narrow the mask to one direction first, the
    // break empties both slots and then makes a single host call.
    fiber::fbbreak(fd);
    EXPECT_EQ(calls(), Log{"removeSocket(7, ctx)"});
    drain();
    EXPECT_EQ(readResult, -4);
    EXPECT_EQ(writeResult, -4);
    EXPECT_EQ(trace, (testsupport::Trace{"reader", "writer"}));
    EXPECT_EQ(record(fd), nullptr);
    EXPECT_EQ(calls(), Log{}) << "no transfer was attempted";
}

// fbclose with a reader in the registry, another displaced into its
// transfer step, a writer in the registry and a SocketEvent of its own:
// one removal of every registration of the number, nothing afterwards
// (the woken fibers make no system call and no runner call), and the
// record has left the registry while its wait objects still live.
TEST_F(RegistryIoTest, CloseEndsEveryWaitWithOneRemovalAndThenTouchesNothing) {
    // A duplicate gives fbclose a number of its own to close, so sv[0] stays open and remains with
    // the fixture.
    int number = dup(sv[0]);
    ASSERT_GE(number, 0);
    const std::string add = "addSocket(" + n(number) + ", ";
    int results[3] = {0, 0, 0};
    int errors[3] = {0, 0, 0};
    char buf[8] = {};
    for (int i = 0; i < 3; ++i)
        startFiber([&, i] {
            results[i] = i < 2 ? fiber::fbread(number, buf, sizeof buf)
                               : fiber::fbwrite(number, buf, sizeof buf);
            // Taken inside the fiber directly after the call, before another fiber can make a call
            // that overwrites errno.
            errors[i] = errno;
        });
    // This event registers outside the record with its own context and mask 5, so the close has to
    // find it by number and not through the two slots.
    fiber::SocketEvent direct(number, 5);
    Probe x;
    direct.addSleeper(&x);
    // The four expected calls are the first reader's registry wait, the same reader's transfer
    // event, the writer joining the record, and direct. The second reader adds no call, as it
    // takes over an occupied slot.
    drain();
    // The second reader displaced the first into its transfer step at once.
    EXPECT_EQ(calls(),
              (Log{add + "1)", add + "1)", "changeSocket(" + n(number) + ", ctx, 5)", add + "5)"}));
    // Fetched before the close, which takes the record out of the registry. The pointer stays
    // valid until the drain below, because the woken fibers have not yet run and their wait
    // objects still hold the record.
    FSock* closing = record(number);
    EXPECT_EQ(fiber::fbclose(number), 0);
    EXPECT_EQ(calls(), Log{"forgetSocket(" + n(number) + ")"});
    EXPECT_EQ(record(number), nullptr);
    EXPECT_TRUE(closing->closed);
    EXPECT_EQ(x.wokenBy, std::vector<Sync*>{&direct});
    EXPECT_TRUE(direct.closed);
    drain();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(results[i], -1) << i;
        EXPECT_EQ(errors[i], EBADF) << i;
    }
    EXPECT_EQ(calls(), Log{});
}

TEST_F(RegistryTest, BreakWithoutWaitersDoesNothing) {
    fiber::fbbreak(fd);  // no record
    SocketReadEvent r(fd);
    Probe x;
    r.addSleeper(&x);
    // Ends the wait by readiness while r lives on, which leaves a record with two empty slots for
    // the second break.
    kel::recording::fireSocket(fd, 1);
    calls();
    fiber::fbbreak(fd);  // a record whose slots are empty
    EXPECT_EQ(calls(), Log{});
    EXPECT_EQ(x.wokenBy.size(), 1u);
    EXPECT_FALSE(r.broken);
}

TEST_F(RegistryTest, BreakMarksOtherRegistryWaitsBroken) {
    SocketWriteEvent w(fd);
    Probe x;
    w.addSleeper(&x);
    // A break reaches whatever object holds a slot, not just the waits made inside fbread and
    // fbwrite. It wakes the sleeper and also sets broken, which readiness would not do.
    fiber::fbbreak(fd);
    EXPECT_TRUE(w.broken);
    EXPECT_EQ(x.wokenBy, std::vector<Sync*>{&w});
    EXPECT_EQ(calls(), (Log{"addSocket(7, 4)", "removeSocket(7, ctx)"}));
}

TEST_F(RegistryIoTest, BlockingReadWaitsForTwoReportsThenReadsOnce) {
    const int a = sv[0];
    // The data arrives before the call, so a read tried first would succeed at once; the fiber
    // nevertheless goes through both waits.
    ASSERT_EQ(::write(sv[1], "hello", 5), 5);
    int result = 0;
    char buf[16] = {};
    startFiber([&] { result = fiber::fbread(a, buf, sizeof buf); });
    EXPECT_EQ(calls(), Log{"addSocket(" + n(a) + ", 1)"}) << "waits although data is there";
    kel::recording::fireSocket(a, 1);
    EXPECT_EQ(calls(), Log{"removeSocket(" + n(a) + ", ctx)"});
    drain();
    // The transfer step's own registration, with a context of its own.
    auto transfer = kel::recording::calls();
    ASSERT_EQ(transfer.size(), 1u);
    EXPECT_EQ(transfer[0].str(), "addSocket(" + n(a) + ", 1)");
    // Different contexts for the same descriptor are what allow one registration to be removed
    // while the other stays.
    EXPECT_NE(transfer[0].ctx, static_cast<void*>(record(a)));
    calls();
    kel::recording::fireSocket(a, 1);
    EXPECT_EQ(result, 0) << "nothing is read inside the callback";
    drain();
    EXPECT_EQ(result, 5);
    EXPECT_EQ(std::string(buf), "hello");
    EXPECT_EQ(calls(), Log{"removeSocket(" + n(a) + ", ctx)"});
    EXPECT_EQ(record(a), nullptr);
}

// A reader in its transfer step and a writer in its registry wait share one
// descriptor. The reader's transfer event removes only its own registration;
// removing by descriptor alone would take the writer's with it, and the
// writer would never be woken.
TEST_F(RegistryIoTest, TransferEndingKeepsTheWriterRegistration) {
    for (bool descriptorOnly : {false, true}) {
        SCOPED_TRACE(descriptorOnly ? "removal by descriptor" : "removal by context");
        kel::recording::reset();
        const int a = sv[0];
        ASSERT_EQ(::write(sv[1], "x", 1), 1);
        int readResult = 0, writeResult = 0;
        char in = 0;
        startFiber([&] {
            readResult = fiber::fbread(a, &in, 1);
            // Stands for a removal without a context, which drops all registrations of the
            // descriptor, including the one the writer is waiting on.
            if (descriptorOnly) kel::getRunner()->removeSocket(a);
        });
        kel::recording::fireSocket(a, 1);  // the registry wait of the reader
        drain();                           // the reader waits in its transfer step
        startFiber([&] { writeResult = fiber::fbwrite(a, "y", 1); });
        EXPECT_EQ(kel::recording::socketMask(a), 5u) << "transfer event 1, record 4";
        kel::recording::fireSocket(a, 1);  // only readability is reported
        drain();
        EXPECT_EQ(readResult, 1);
        // With removal by context the record is still registered and the report reaches it, giving
        // 1; with removal by descriptor nothing is registered and the count is 0.
        const int writerCallbacks = kel::recording::fireSocket(a, 4);
        drain();
        if (descriptorOnly) {
            EXPECT_EQ(writerCallbacks, 0);
            EXPECT_EQ(writeResult, 0) << "the writer's wake-up is lost";
            // The writer still sits in its slot, so a break can reach it without the host. Its
            // fiber refers to this round's locals and must finish before they go out of scope.
            fiber::fbbreak(a);  // ends its wait so the case can finish
            drain();
            EXPECT_EQ(writeResult, -4);
        } else {
            EXPECT_EQ(writerCallbacks, 1);
            kel::recording::fireSocket(a, 4);  // the writer's transfer step
            drain();
            EXPECT_EQ(writeResult, 1);
            char out = 0;
            EXPECT_EQ(::read(sv[1], &out, 1), 1);
        }
    }
}

TEST_F(RegistryIoTest, WouldBlockGoesBackToTheRegistryWait) {
    const int a = sv[0];
    const std::string add = "addSocket(" + n(a) + ", 1)",
                      remove = "removeSocket(" + n(a) + ", ctx)";
    int result = 0;
    char buf[4] = {};
    // Three bytes into a zeroed array of four leave a terminator, so buf can be compared as a
    // string.
    startFiber([&] { result = fiber::fbreadall(a, buf, 3); });
    kel::recording::fireSocket(a, 1);
    drain();
    kel::recording::fireSocket(a, 1);  // a report that another reader made stale
    drain();
    EXPECT_EQ(result, 0);
    // The pairs are the registry wait and the transfer wait; the last add is the new registry wait
    // after the failed read. That is why two further reports are needed below.
    EXPECT_EQ(calls(), (Log{add, remove, add, remove, add})) << "read failed with EAGAIN";
    ASSERT_EQ(::write(sv[1], "abc", 3), 3);
    kel::recording::fireSocket(a, 1);
    drain();
    kel::recording::fireSocket(a, 1);
    drain();
    EXPECT_EQ(result, 3);
    EXPECT_EQ(std::string(buf), "abc");
}

TEST_F(RegistryIoTest, InterruptInTheRegistryWaitGivesMinusFour) {
    const int a = sv[0];
    ASSERT_EQ(::write(sv[1], "data", 4), 4);
    char buf[4];
    for (bool pending : {false, true}) {
        SCOPED_TRACE(pending ? "pending at the call" : "during the wait");
        int result = 0;
        auto* reader = startFiber([&] {
            // The interrupt is already due when fbread begins. The wait is still entered and then
            // withdrawn, so both cases log the same add and remove.
            if (pending) Fiber::current->interrupt(1);
            result = fiber::fbread(a, buf, sizeof buf);
        });
        if (!pending) reader->interrupt(1);
        drain();
        EXPECT_EQ(result, -4);
        EXPECT_EQ(calls(), (Log{"addSocket(" + n(a) + ", 1)", "removeSocket(" + n(a) + ", ctx)"}));
    }
    // All four bytes are still in the socket, so the interrupted calls consumed none of them.
    EXPECT_EQ(::read(a, buf, sizeof buf), 4) << "nothing was read";
}

TEST_F(RegistryIoTest, InterruptInTheTransferStepReadsAtOnceAndWaitsAgainOnWouldBlock) {
    const int a = sv[0];
    const std::string add = "addSocket(" + n(a) + ", 1)",
                      remove = "removeSocket(" + n(a) + ", ctx)";
    int result = 0;
    char buf[4] = {};
    auto* reader = startFiber([&] { result = fiber::fbread(a, buf, sizeof buf); });
    kel::recording::fireSocket(a, 1);
    drain();
    EXPECT_EQ(calls(), (Log{add, remove, add}));
    // Here the interrupt acts like a report: the transfer wait ends and the read is tried. The
    // socket is empty, so the call returns to the registry wait, logged as remove and then add.
    reader->interrupt(1);
    drain();
    EXPECT_EQ(result, 0) << "the interrupt does not end the call";
    EXPECT_EQ(calls(), (Log{remove, add}));
    ASSERT_EQ(::write(sv[1], "ok", 2), 2);
    kel::recording::fireSocket(a, 1);
    drain();
    kel::recording::fireSocket(a, 1);
    drain();
    EXPECT_EQ(result, 2);
}

TEST_F(RegistryIoTest, BreakLeavesTransfersInProgressAlone) {
    const int a = sv[0];
    int result = 0;
    char buf[4] = {};
    startFiber([&] { result = fiber::fbread(a, buf, sizeof buf); });
    kel::recording::fireSocket(a, 1);
    drain();
    calls();
    // The fiber now waits on its own transfer event and its read slot is empty, so the break finds
    // nobody and the call later completes with 2 bytes.
    fiber::fbbreak(a);
    EXPECT_EQ(calls(), Log{});
    ASSERT_EQ(::write(sv[1], "ok", 2), 2);
    kel::recording::fireSocket(a, 1);
    drain();
    EXPECT_EQ(result, 2);
}

TEST_F(RegistryIoTest, ZeroLengthTransfers) {
    const int a = sv[0];
    char buf[1];
    int written = -1;
    // With length 0 the call returns before any wait, so the null pointer is never used for a
    // transfer.
    startFiber([&] { written = fiber::fbwriteall(a, nullptr, 0); });
    EXPECT_EQ(written, 0);
    EXPECT_EQ(calls(), Log{}) << "nothing to write: no wait";

    int got = -1;
    // Reading 0 bytes still passes through both waits, unlike writing 0 bytes. Each wait adds and
    // removes one registration, which makes the 4 calls counted at the end.
    startFiber([&] { got = fiber::fbreadall(a, buf, 0); });
    kel::recording::fireSocket(a, 1);
    drain();
    EXPECT_EQ(got, -1) << "still waiting for the transfer step's report";
    kel::recording::fireSocket(a, 1);
    drain();
    EXPECT_EQ(got, 0);
    EXPECT_EQ(calls().size(), 4u);
}

TEST_F(RegistryIoTest, ReadAllAsksForNoMoreThanIsMissing) {
    const int a = sv[0];
    ASSERT_EQ(::write(sv[1], "0123456789", 10), 10);
    char first[4] = {}, second[7] = {};
    int r1 = 0, r2 = 0;
    startFiber([&] {
        r1 = fiber::fbreadall(a, first, 3);
        r2 = fiber::fbreadall(a, second, 6);
    });
    // Two calls with two waits each need four reports.
    for (int i = 0; i < 4; ++i) {
        kel::recording::fireSocket(a, 1);
        drain();
    }
    EXPECT_EQ(r1, 3);
    // Of the ten bytes, 3 and 6 are taken and "9" stays in the socket. Had the first call read
    // past its 3 bytes, the second would not begin at "3".
    EXPECT_EQ(r2, 6);
    EXPECT_EQ(std::string(first), "012");
    EXPECT_EQ(std::string(second), "345678");
}

// Broken invariants end the process with the expression, the file and the
// function; the line is wherever the check stands.
struct CheckCase {
    const char* name;
    const char* expression;
    const char* function;
    // A plain function pointer, so the lambdas below capture nothing and build all their objects
    // inside the child process.
    void (*misuse)();
};

const CheckCase checkCases[] = {
    {"second sleeper on a reader", "!up", "SocketReadEvent::addSleeper",
     [] {
         SocketReadEvent r(7);
         Probe a, b;
         r.addSleeper(&a);
         r.addSleeper(&b);
     }},
    {"second sleeper on a writer", "!up", "SocketWriteEvent::addSleeper",
     [] {
         SocketWriteEvent w(7);
         Probe a, b;
         w.addSleeper(&a);
         w.addSleeper(&b);
     }},
    {"withdrawing a stranger", "x == up", "FSync::removeSleeper",
     [] {
         SocketReadEvent r(7);
         Probe a, b;
         r.addSleeper(&a);
         r.removeSleeper(&b);
     }},
    {"withdrawing without a record", "s", "FSync::removeSleeper",
     [] {
         SocketReadEvent r(7);
         // Clears the pointer to reach the check; the record left behind does not matter in a
         // child that is about to abort.
         r.s = nullptr;
         r.removeSleeper(nullptr);
     }},
    {"destroying without a record", "s", "FSync::~FSync",
     [] {
         SocketReadEvent r(7);
         // The misuse is the end of this scope, where the destructor runs without a record.
         r.s = nullptr;
     }},
    {"removing an object that holds no slot", "0", "FSock::remove",
     [] {
         SocketReadEvent r(7);
         // r never waited, so it is in neither slot and remove comes to its unconditional failure,
         // hence the expression "0".
         r.s->remove(&r);
     }},
    {"last reference with a reader in the slot", "!onRead", "FSock::release",
     [] {
         auto* record = new FSock(7);
         // Uses another number so that the reader belongs to a record of its own and is placed in
         // this one by hand.
         SocketReadEvent r(8);
         record->onRead = &r;
         record->release();
     }},
    {"last reference with a writer in the slot", "!onWrite", "FSock::release",
     [] {
         auto* record = new FSock(7);
         SocketWriteEvent w(8);
         record->onWrite = &w;
         record->release();
     }},
};

TEST_F(RegistryTest, BrokenInvariantsAreReportedAndAbort) {
    for (const CheckCase& c : checkCases) {
        SCOPED_TRACE(c.name);
        // Each misuse runs in a child process, so the abort ends that child and the loop can go on
        // to the next case.
        auto result = runInChild(c.misuse);
        EXPECT_EQ(result.signal, SIGABRT);
        // rfind with position 0 tests for a prefix: the message must begin with the file name, and
        // the line number after the colon is left open.
        EXPECT_EQ(result.err.rfind("looper/fsock.cpp:", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(c.function), std::string::npos) << result.err;
        // The quotes and the words around the expression matter for short ones: a bare "s" or "0"
        // could match almost anywhere in the message.
        EXPECT_NE(result.err.find(std::string("Assertion `") + c.expression + "' failed."),
                  std::string::npos)
            << result.err;
    }
}

}  // namespace
