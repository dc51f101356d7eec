#pragma once
// The sleepers of a Signal: a first-in first-out list, singly linked, on
// nodes from a BlockPool. Every wait on a Signal adds one entry and every
// firing takes one off the front, so both are a few inline moves, where a
// std::list called into the C++ runtime to link and unlink its node and
// kept a count.
#include <cstddef>
#include <initializer_list>

#include "fiber/detail/block_pool.h"
#include "fiber/sync.h"

namespace fiber {

class SleeperList {
    struct Node {
        Node* next;
        Sleepable* sleeper;
    };
    using Pool = BlockPool<sizeof(Node)>;

public:
    class const_iterator {
    public:
        Sleepable* operator*() const { return node_->sleeper; }
        const_iterator& operator++() {
            node_ = node_->next;
            return *this;
        }
        bool operator==(const const_iterator& other) const { return node_ == other.node_; }
        bool operator!=(const const_iterator& other) const { return node_ != other.node_; }

    private:
        friend class SleeperList;
        explicit const_iterator(const Node* node) : node_(node) {}
        const Node* node_;
    };
    using iterator = const_iterator;
    using value_type = Sleepable*;

    SleeperList() = default;
    SleeperList(std::initializer_list<Sleepable*> sleepers) {
        for (Sleepable* x : sleepers) push_back(x);
    }
    // The tail link points into the object itself.
    SleeperList(const SleeperList&) = delete;
    SleeperList& operator=(const SleeperList&) = delete;
    ~SleeperList() {
        while (head_) pop_front();
    }

    bool empty() const { return !head_; }
    // Walks the list: for diagnostics and tests.
    std::size_t size() const {
        std::size_t count = 0;
        for (const Node* n = head_; n; n = n->next) ++count;
        return count;
    }
    Sleepable* front() const { return head_->sleeper; }
    const_iterator begin() const { return const_iterator(head_); }
    const_iterator end() const { return const_iterator(nullptr); }

    void push_back(Sleepable* x) {
        Node* node = static_cast<Node*>(Pool::take());
        node->next = nullptr;
        node->sleeper = x;
        *tail_ = node;
        tail_ = &node->next;
    }
    // Not on an empty list.
    void pop_front() {
        Node* node = head_;
        head_ = node->next;
        if (!head_) tail_ = &head_;
        Pool::give(node);
    }
    // Erases the oldest entry equal to x, if any.
    void eraseFirst(Sleepable* x) {
        for (Node** link = &head_; *link; link = &(*link)->next) {
            Node* node = *link;
            if (node->sleeper != x) continue;
            *link = node->next;
            if (tail_ == &node->next) tail_ = link;
            Pool::give(node);
            return;
        }
    }

    bool operator==(const SleeperList& other) const {
        const Node* a = head_;
        const Node* b = other.head_;
        for (; a && b; a = a->next, b = b->next)
            if (a->sleeper != b->sleeper) return false;
        return !a && !b;
    }
    bool operator!=(const SleeperList& other) const { return !(*this == other); }

private:
    Node* head_ = nullptr;
    Node** tail_ = &head_;  // the null link at the end
};

}  // namespace fiber
