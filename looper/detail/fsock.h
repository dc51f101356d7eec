#pragma once
#include "fiber/detail/block_pool.h"
#include "fiber/sync.h"
#include "looper/detail/descriptor_map.h"

namespace fiber {

class FSync;

// The shared record of one descriptor: one slot per direction, holding the
// wait object now waiting for it. While a slot is occupied the record holds
// one host registration whose mask is the set of occupied slots (1 read,
// 4 write). Created by the first FSync of its descriptor, deleted by the
// last. fbclose takes it out of the registry at once: from then on it makes
// no runner call, and a new wait object of the number gets a new record.
// Records are reused blocks and the map a table by number, so a
// descriptor's first and last waits in steady state allocate nothing.
class FSock {
public:
    using Map = DescriptorMap;

    int fd;
    int refs;        // FSync objects bound to this record
    FSync* onRead;   // the read slot
    FSync* onWrite;  // the write slot
    bool closed;     // fbclose closed its descriptor

    // Every record, by descriptor.
    static Map fsocks;

    explicit FSock(int fd);
    static void* operator new(std::size_t) { return BlockPool<sizeof(FSock)>::take(); }
    static void operator delete(void* p) { BlockPool<sizeof(FSock)>::give(p); }

    // Gives the read slot to f, waking the sleeper of the wait object it displaces.
    void setRead(FSync* f) noexcept;
    // Gives the write slot to f, waking the sleeper of the wait object it displaces.
    void setWrite(FSync* f) noexcept;
    // Empties the slot that f holds, waking nobody.
    void remove(FSync* f);
    // Drops one reference; the last one deletes the record.
    void release();
    // The runner's readiness report: empties the slots whose bits are in
    // events, waking their sleepers, reader first. Other bits are ignored.
    void socketCb(int fd, unsigned int events) noexcept;

    // 1 when the read slot is occupied, plus 4 when the write slot is.
    unsigned int mask() const;

private:
    friend class FSync;
    friend void fbbreak(int fd) noexcept;
    friend int fbclose(int fd) noexcept;
    // Marks both slots' holders broken, then wakes them, reader first.
    void breakWaits();
    // Gives a slot to f, displacing its holder.
    void take(FSync* FSock::*slot, FSync* f);
    // Wakes the sleeper of a slot's holder and empties the slot.
    void evict(FSync* FSock::*slot);
    // Tells the runner about a change of the mask from oldMask.
    void updateRegistration(unsigned int oldMask);
};

// A wait object of the shared registry, with at most one sleeper. One
// composite wait must not hold two of one descriptor and direction: the
// second displaces the first while the wait begins, and withdrawing from
// the first then fails the check "x == up".
class FSync : public Sync {
public:
    Sleepable* up;  // the sleeper; set exactly while this object holds its slot
    FSock* s;       // the record of its descriptor
    bool broken;    // the last wait ended by withdrawal or by fbbreak

    // Binds to the record of fd, creating it if needed; no runner call.
    explicit FSync(int fd) noexcept;
    // A copy would share the record without counting in refs.
    FSync(const FSync&) = delete;
    FSync& operator=(const FSync&) = delete;
    // Withdraws the sleeper x without waking it; marks the object broken.
    void removeSleeper(Sleepable* x) override;
    // Wakes a remaining sleeper, leaves the slot, drops the reference.
    ~FSync() override;
};

// Waits in the registry for readability of a descriptor.
class SocketReadEvent : public FSync {
public:
    explicit SocketReadEvent(int fd) : FSync(fd) {}
    // Makes x the sleeper and takes the read slot.
    void addSleeper(Sleepable* x) override;
};

// Waits in the registry for writability of a descriptor.
class SocketWriteEvent : public FSync {
public:
    explicit SocketWriteEvent(int fd) : FSync(fd) {}
    // Makes x the sleeper and takes the write slot.
    void addSleeper(Sleepable* x) override;
};

}  // namespace fiber
