#pragma once
#include <cstdint>
#include <vector>

#include "host/bus_posts.h"

namespace kel::detail {

// The time limits of pending posts. Posts with the same limit pass it in
// the order they were made, so each distinct limit keeps its posts in one
// list, oldest first, and only the list heads can be the next to pass:
// adding and removing a post cost O(1) and no timer of its own.
class PostLimits {
public:
    // Links the post in slot to the list of its limit, due at due.
    void add(PostTable& posts, std::uint32_t slot, unsigned int ticks, std::uint64_t due);
    // Unlinks the post in slot, if it is linked.
    void remove(PostTable& posts, std::uint32_t slot);
    // The linked post due first, or noSlot.
    std::uint32_t earliest(const PostTable& posts) const;

private:
    struct List {
        unsigned int ticks;
        std::uint32_t head;  // oldest post; noSlot when empty
        std::uint32_t tail;
    };
    std::vector<List> lists_;
};

}  // namespace kel::detail
