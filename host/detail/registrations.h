#pragma once
#include <cstdint>
#include <deque>
#include <vector>

#include "host/kel.h"

namespace kel {

// Every descriptor's registrations, in the order they were made, and the
// running of their callbacks. Negative numbers share one list, under the key
// kNegative; each registration keeps its own number.
//
//   registration | where                      | its callback runs
//   -------------+----------------------------+-------------------------------
//   live         | linked in its list         | for events of waits after the
//                |                            | one before which it was made
//   removed      | on the free list           | never again, not even for an
//                |                            | event already collected
//
// A registration removed while its descriptor's callbacks run is unlinked
// at once: the walk keeps a cursor on the one it visits next and moves it on
// when that one goes. Registrations added meanwhile go to the end and are
// skipped, being younger than the wait. So the library's usual pattern,
// a registration that lives across one wait and removes itself in its own
// callback, costs a link and an unlink.
class Registrations {
public:
    static constexpr int kNegative = -1;
    // The readiness bits epoll knows (readable, urgent, writable): what the
    // mirror asks epoll for, and what a descriptor epoll refuses gets.
    static constexpr unsigned int kInterest = Readable | Urgent | Writable;
    static int key(int fd) { return fd < 0 ? kNegative : fd; }
    // Where key's list is kept, and back: key + 1, so that the negative
    // numbers' list comes first. The epoll mirror keeps its watches by the
    // same slots, so that one bound serves both tables.
    static std::size_t slot(int key) { return std::size_t(key + 1); }
    static int keyAt(std::size_t at) { return int(at) - 1; }

    // since: the number of waits completed before it existed. Returns
    // whether the table grew for it: fd's number had no list before.
    bool add(int fd, void* ctx, ThinRunner::SocketCallback cb, unsigned int mask,
             std::uint64_t since);
    // Each returns whether it found a registration to act on.
    bool change(int fd, unsigned int mask);             // every registration of fd
    bool change(int fd, void* ctx, unsigned int mask);  // the oldest one made with ctx
    bool remove(int fd);
    bool remove(int fd, void* ctx);

    // The union of the masks of key's registrations, in kInterest.
    unsigned int wanted(int key) const;
    // For diagnostics: descriptors (not negative) with a registration, and
    // the union of the masks of fd's registrations made with ctx.
    std::size_t descriptors() const;
    unsigned int maskOf(int fd, const void* ctx) const;

    // Runs the callbacks of key's registrations made before wait whose masks
    // share bits with events, each with those bits; true when any ran.
    bool deliver(int key, unsigned int events, std::uint64_t wait);

    // Slots in the table: every key below keyAt(slots()) has a list.
    std::size_t slots() const { return lists_.size(); }
    // Aborts with a message when a list is badly linked or holds a
    // registration of another key, or a delivery's cursor is left behind.
    void checkInvariants() const;

private:
    struct Registration {
        Registration* next;  // also the free list's link
        Registration* prev;
        void* ctx;
        ThinRunner::SocketCallback cb;
        unsigned int mask;
        int fd;
        std::uint64_t since;
    };
    struct List {
        Registration* first = nullptr;
        Registration* last = nullptr;
    };

    List& list(int key) { return lists_[slot(key)]; }
    const List& list(int key) const { return lists_[slot(key)]; }
    List* existing(int fd);
    static Registration* find(const List& l, int fd, void* ctx);
    void unlink(List& l, Registration* r);

    std::vector<List> lists_ = std::vector<List>(1);  // by slot()
    std::deque<Registration> storage_;  // every registration ever made: addresses stay
    Registration* free_ = nullptr;
    Registration* cursor_ = nullptr;  // the next one deliver() visits
};

}  // namespace kel
