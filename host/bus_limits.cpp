/*
 * Tracks the time limits of pending posts in one list per distinct tick count, linked through the
 * posts' own before and after slots. add appends a post without a due time; stamp later gives all
 * such posts theirs from a single clock reading. Within a list the stamped posts therefore come
 * first and the unstamped ones form the tail, starting at firstUnstamped. earliest sees stamped
 * posts only, so stamp has to run before a new post can be found.
 */
#include "host/detail/bus_limits.h"

#include "host/detail/clock.h"

namespace kel::detail {

namespace {
// Lists of limits no pending post has are dropped beyond this many, so a
// program that uses a few limits keeps their lists and allocates nothing.
constexpr std::size_t keptLists = 8;
}  // namespace

void PostLimits::add(PostTable& posts, std::uint32_t slot, unsigned int ticks) {
    std::uint32_t list = 0;
    while (list != lists_.size() && lists_[list].ticks != ticks) ++list;
    if (list == lists_.size()) {
        // Only empty lists go: if just lists 0 and 2 hold posts, they become 0 and 1 and the new
        // one is 2. With every list in use, the count grows past keptLists.
        if (lists_.size() >= keptLists) {
            std::vector<List> used;
            for (const List& l : lists_)
                if (l.head != noSlot) used.push_back(l);
            // Renumber the posts' lists after the compaction.
            for (std::uint32_t i = 0; i != used.size(); ++i)
                for (std::uint32_t s = used[i].head; s != noSlot; s = posts.at(s).after)
                    posts.at(s).limit = i;
            lists_.swap(used);
            list = std::uint32_t(lists_.size());
        }
        lists_.push_back(List{ticks, noSlot, noSlot, noSlot});
    }
    Post& p = posts.at(slot);
    p.limit = list;
    p.before = lists_[list].tail;
    p.after = noSlot;
    if (p.before == noSlot)
        lists_[list].head = slot;
    else
        posts.at(p.before).after = slot;
    lists_[list].tail = slot;
    // If an unstamped run already exists, the new tail simply extends it.
    if (lists_[list].firstUnstamped == noSlot) lists_[list].firstUnstamped = slot;
}

void PostLimits::remove(PostTable& posts, std::uint32_t slot) {
    Post& p = posts.at(slot);
    if (p.limit == noSlot) return;
    List& l = lists_[p.limit];
    // Whatever follows the first unstamped post is unstamped too, or the list ends there.
    if (l.firstUnstamped == slot) l.firstUnstamped = p.after;
    if (p.before == noSlot)
        l.head = p.after;
    else
        posts.at(p.before).after = p.after;
    if (p.after == noSlot)
        l.tail = p.before;
    else
        posts.at(p.after).before = p.before;
    // Makes a second remove of the same post a no-op.
    p.limit = noSlot;
}

bool PostLimits::unstamped() const {
    for (const List& l : lists_)
        if (l.firstUnstamped != noSlot) return true;
    return false;
}

void PostLimits::stamp(PostTable& posts, std::uint64_t now) {
    for (List& l : lists_) {
        std::uint64_t due = now + std::uint64_t(l.ticks) * nsPerTick;
        for (std::uint32_t s = l.firstUnstamped; s != noSlot; s = posts.at(s).after)
            posts.at(s).due = due;
        l.firstUnstamped = noSlot;
    }
}

bool PostLimits::empty() const {
    for (const List& l : lists_)
        if (l.head != noSlot) return false;
    return true;
}

std::uint32_t PostLimits::earliest(const PostTable& posts) const {
    std::uint32_t first = noSlot;
    for (const List& l : lists_) {
        // A head that is still unstamped means the whole list is, and its due holds no usable time
        // yet.
        if (l.head == noSlot || l.head == l.firstUnstamped) continue;
        const Post& p = posts.at(l.head);
        if (first == noSlot || p.due < posts.at(first).due) first = l.head;
    }
    return first;
}

}  // namespace kel::detail
