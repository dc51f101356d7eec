#pragma once
#include <cstdint>
#include <vector>

#include "host/detail/bus_posts.h"

namespace kel::detail {

// The time limits of pending posts. Posts with the same limit pass it in
// the order they were made, so each distinct limit keeps its posts in one
// list, oldest first, and only the list heads can be the next to pass:
// adding and removing a post cost O(1) and no timer of its own.
//
// A post's limit counts from the first reading of the clock after it was
// made (stamp), not from the post itself: one reading serves every post of
// a message phase, and a limit can only end later for it, never sooner.
class PostLimits {
public:
    // Links the post in slot to the list of its limit, not yet stamped.
    void add(PostTable& posts, std::uint32_t slot, unsigned int ticks);
    // Unlinks the post in slot, if it is linked.
    void remove(PostTable& posts, std::uint32_t slot);
    bool unstamped() const;
    // Gives the posts not yet stamped their due time, counted from now.
    void stamp(PostTable& posts, std::uint64_t now);
    // The stamped linked post due first, or noSlot.
    std::uint32_t earliest(const PostTable& posts) const;
    bool empty() const;

private:
    struct List {
        unsigned int ticks;
        std::uint32_t head;  // oldest post; noSlot when empty
        std::uint32_t tail;
        std::uint32_t firstUnstamped;  // the posts from it to the tail; noSlot: none
    };
    std::vector<List> lists_;
};

}  // namespace kel::detail
