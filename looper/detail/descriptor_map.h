#pragma once
#include <cstddef>
#include <vector>

namespace fiber {

class FSock;

// The registry's map from descriptor number to record, in ascending signed
// order like a std::map, but found, added and erased in constant time: a
// record is added and erased on every blocking call. Numbers from 0 up
// index a table that grows to the highest number seen; negative numbers,
// never open and rare, keep a short sorted list. Walking it visits the
// table's empty places too, which only diagnostics do.
class DescriptorMap {
public:
    struct value_type {
        int first;      // the descriptor
        FSock* second;  // its record; null marks an empty place in the table
    };

    class iterator {
    public:
        value_type& operator*() const { return map_->at(position_); }
        value_type* operator->() const { return &map_->at(position_); }
        iterator& operator++() {
            position_ = map_->occupiedFrom(position_ + 1);
            return *this;
        }
        bool operator==(const iterator& other) const { return position_ == other.position_; }
        bool operator!=(const iterator& other) const { return position_ != other.position_; }

    private:
        friend class DescriptorMap;
        iterator(DescriptorMap* map, std::size_t position) : map_(map), position_(position) {}
        DescriptorMap* map_;
        std::size_t position_;  // negatives first, then the table
    };
    using const_iterator = iterator;

    iterator begin() const { return iterator(self(), occupiedFrom(0)); }
    iterator end() const { return iterator(self(), negatives_.size() + table_.size()); }
    iterator find(int fd) const {
        if (fd >= 0) {
            auto n = static_cast<std::size_t>(fd);
            return n < table_.size() && table_[n].second ? iterator(self(), negatives_.size() + n)
                                                         : end();
        }
        return findNegative(fd);
    }
    // The record of fd, or null: the lookup of every blocking call.
    // A negative number, converted, is beyond any table: one comparison
    // serves both tests.
    FSock* recordOf(int fd) const {
        auto n = static_cast<std::size_t>(fd);
        if (n < table_.size()) return table_[n].second;
        return fd < 0 ? negativeRecordOf(fd) : nullptr;
    }
    std::size_t count(int fd) const { return find(fd) != end(); }
    // Walks the map: for diagnostics and tests, so that adding and erasing
    // keep no count.
    std::size_t size() const;
    bool empty() const { return begin() == end(); }

    // The record of fd; when there is none, adds make(fd) and returns it.
    // One lookup for both: the first wait of a descriptor makes its record.
    FSock* recordOrAdd(int fd, FSock* (*make)(int)) {
        auto n = static_cast<std::size_t>(fd);
        if (n >= table_.size()) return recordOrAddRarely(fd, make);
        // A place of the table keeps its number while empty.
        FSock*& place = table_[n].second;
        if (!place) place = make(fd);
        return place;
    }
    // Erases fd if it is in the map; returns how many were erased.
    std::size_t erase(int fd) {
        auto n = static_cast<std::size_t>(fd);
        if (n >= table_.size()) return fd < 0 ? eraseNegative(fd) : 0;
        if (!table_[n].second) return 0;
        table_[n].second = nullptr;
        return 1;
    }
    // Erases fd, which is in the map, without looking whether it is.
    void eraseListed(int fd) {
        auto n = static_cast<std::size_t>(fd);
        if (n >= table_.size()) {
            eraseNegative(fd);
            return;
        }
        table_[n].second = nullptr;
    }
    void clear();

private:
    DescriptorMap* self() const { return const_cast<DescriptorMap*>(this); }
    value_type& at(std::size_t position) {
        return position < negatives_.size() ? negatives_[position]
                                            : table_[position - negatives_.size()];
    }
    // The first occupied position at or after position, else end's.
    std::size_t occupiedFrom(std::size_t position) const;
    iterator findNegative(int fd) const;
    // The rare cases, out of line so that the common ones stay small where
    // every blocking call inlines them.
    [[gnu::cold, gnu::noinline]] FSock* negativeRecordOf(int fd) const;
    [[gnu::cold, gnu::noinline]] void insertRarely(int fd, FSock* record);
    [[gnu::cold, gnu::noinline]] FSock* recordOrAddRarely(int fd, FSock* (*make)(int));
    [[gnu::cold, gnu::noinline]] std::size_t eraseNegative(int fd);

    std::vector<value_type> negatives_;  // ascending
    std::vector<value_type> table_;      // by descriptor
};

}  // namespace fiber
