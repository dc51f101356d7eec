/*
 * Negative numbers live in a sorted list searched by bisection, the others in a table indexed by
 * number. Iterators see both as one run of positions, list first. The table grows when a number
 * past its end is added, and an erased entry leaves its place empty, so walks step through
 * occupiedFrom.
 */
#include "looper/detail/descriptor_map.h"

#include <algorithm>

namespace fiber {

namespace {

bool before(const DescriptorMap::value_type& entry, int fd) { return entry.first < fd; }

}  // namespace

// fd has no record yet and, unless negative, lies past the table's end; otherwise the resize would
// cut off the records above it.
void DescriptorMap::insertRarely(int fd, FSock* record) {
    if (fd < 0) {
        negatives_.insert(std::lower_bound(negatives_.begin(), negatives_.end(), fd, before),
                          value_type{fd, record});
        return;
    }
    auto n = static_cast<std::size_t>(fd);
    std::size_t oldSize = table_.size();
    table_.resize(n + 1, value_type{0, nullptr});
    // Every place carries its number, so that filling one writes only the record.
    for (std::size_t place = oldSize; place < n; ++place) table_[place].first = int(place);
    table_[n] = value_type{fd, record};
}

FSock* DescriptorMap::recordOrAddRarely(int fd, FSock* (*make)(int)) {
    // Only a negative number can already have a record here.
    FSock* record = recordOf(fd);
    if (!record) insertRarely(fd, record = make(fd));
    return record;
}

std::size_t DescriptorMap::eraseNegative(int fd) {
    auto found = std::lower_bound(negatives_.begin(), negatives_.end(), fd, before);
    if (found == negatives_.end() || found->first != fd) return 0;
    negatives_.erase(found);
    return 1;
}

void DescriptorMap::clear() {
    negatives_.clear();
    table_.clear();
}

std::size_t DescriptorMap::size() const {
    std::size_t count = 0;
    for (iterator it = begin(); it != end(); ++it) ++count;
    return count;
}

// With 2 negatives and table records at 0 and 3, position 3 is the empty place 1, so the answer is
// 2 + 3 = 5.
std::size_t DescriptorMap::occupiedFrom(std::size_t position) const {
    std::size_t negatives = negatives_.size();
    if (position < negatives) return position;
    for (std::size_t n = position - negatives; n < table_.size(); ++n)
        if (table_[n].second) return negatives + n;
    return negatives + table_.size();
}

DescriptorMap::iterator DescriptorMap::findNegative(int fd) const {
    auto found = std::lower_bound(negatives_.begin(), negatives_.end(), fd, before);
    if (found == negatives_.end() || found->first != fd) return end();
    return iterator(self(), std::size_t(found - negatives_.begin()));
}

FSock* DescriptorMap::negativeRecordOf(int fd) const {
    iterator found = findNegative(fd);
    return found == end() ? nullptr : found->second;
}

}  // namespace fiber
