#pragma once
// The waiters of a mutex, semaphore, condition variable or channel, first
// come first served. Each waiter's node lives on its own stack for the
// length of its wait. Whoever releases hands what it releases to a node
// and fires it, so the woken fiber never competes for it again. A waiter
// that an interrupt or a time limit took away stays listed until it runs;
// popWaiting passes it over and unlists it, so nothing is handed to a
// fiber that no longer waits, and the fiber, finding its node unlisted
// and not granted, touches the primitive no more.
#include "fiber/signal.h"

namespace fiber {

// The waiter waits on the node itself, which fires when it is granted or
// closed. A dump names what it waits for: "fiber::Mutex 0x...".
struct WaitNode : Signal {
    enum class Outcome { waiting, granted, closed };

    const char* waitsFor;  // the primitive's class, for a dump
    const void* primitive;
    Outcome outcome = Outcome::waiting;
    WaitNode* next = nullptr;
    WaitNode** pprev = nullptr;  // the link pointing at this node; null while unlisted

    WaitNode(const char* what, const void* of) : waitsFor(what), primitive(of) {}

    bool listed() const { return pprev != nullptr; }
    // Its fiber (or the composite it waits through) is still registered.
    bool stillWaiting() const { return !sleepers.empty(); }
};

class WaitQueue {
public:
    WaitQueue() = default;
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;

    bool empty() const { return !head_; }

    void push(WaitNode* node) {
        node->next = nullptr;
        node->pprev = tail_;
        *tail_ = node;
        tail_ = &node->next;
    }
    // Unlists a listed node.
    void remove(WaitNode* node) {
        *node->pprev = node->next;
        if (node->next)
            node->next->pprev = node->pprev;
        else
            tail_ = node->pprev;
        node->next = nullptr;
        node->pprev = nullptr;
    }
    // Unlists the oldest node, or returns null.
    WaitNode* popFront() {
        WaitNode* node = head_;
        if (node) remove(node);
        return node;
    }
    // Unlists the oldest node whose fiber still waits, unlisting those
    // passed over on the way; null when there is none.
    WaitNode* popWaiting() {
        while (WaitNode* node = popFront())
            if (node->stillWaiting()) return node;
        return nullptr;
    }
    // After node's wait: unlists it if its fiber gave up while it was still
    // listed; true when it was granted.
    bool finishWait(WaitNode* node) {
        if (node->listed()) remove(node);
        return node->outcome == WaitNode::Outcome::granted;
    }
    // Unlists every node and fires it as closed.
    void closeAll() {
        while (WaitNode* node = popFront()) settle(node, WaitNode::Outcome::closed);
    }

    // Gives an unlisted node its outcome and wakes its fiber.
    static void settle(WaitNode* node, WaitNode::Outcome outcome) {
        node->outcome = outcome;
        node->wakeupAll();
    }

private:
    WaitNode* head_ = nullptr;
    WaitNode** tail_ = &head_;  // the null link at the end
};

}  // namespace fiber
