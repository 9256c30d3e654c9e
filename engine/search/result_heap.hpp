#pragma once
// The k best entries of a query so far: a binary max-heap in array form under
// neighbor_less, so the root is the worst accepted answer. The storage order is part
// of the result (ties keep it through the final stable sort), so push and pop follow
// one fixed procedure.
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "search/neighbor.hpp"

namespace quelm {

class ResultHeap {
public:
    // Empty, accepting at most k entries, with room for k + 1 reserved. The caller has
    // checked the size (QueryWorkspace does).
    explicit ResultHeap(std::uint64_t k);

    // Offers an entry; returns whether it was inserted. Below the limit every entry
    // goes in; at the limit only one whose distance is strictly below the root's (an
    // f32 comparison, so an equal distance or a NaN is rejected and a NaN root blocks
    // everything), which then replaces the root.
    bool push_bounded(float distance, std::uint32_t id) {
        const std::size_t n = entries_.size();
        if (n < limit_) {
            push(Neighbor{distance, id});
            return true;
        }
        if (n == 0) return false;
        if (entries_[0].distance > distance) {
            pop_root();
            push(Neighbor{distance, id});
            return true;
        }
        return false;
    }

    // The root's distance, +inf when empty.
    float worst() const {
        return entries_.empty() ? std::numeric_limits<float>::infinity() : entries_[0].distance;
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::uint64_t limit() const { return limit_; }
    // The entries in storage order (position 0 is the root).
    std::span<const Neighbor> entries() const { return entries_; }

    // Empties the heap, keeping its storage.
    void clear() { entries_.clear(); }
    // Empties the heap and sizes it for a new k (fresh storage of k + 1).
    void resize_for(std::uint64_t k);

private:
    void push(Neighbor entry) {
        std::size_t p = entries_.size();
        entries_.push_back(entry);
        climb(p, entry);
    }

    void climb(std::size_t p, Neighbor entry) {
        Neighbor* e = entries_.data();
        while (p > 0) {
            const std::size_t parent = (p - 1) / 2;
            if (!neighbor_less(e[parent], entry)) break;
            e[p] = e[parent];
            p = parent;
        }
        e[p] = entry;
    }

    // Removes the root: the last entry fills the hole that sinks from the root along
    // the larger children (the right one on equal children), then climbs.
    void pop_root() {
        const Neighbor x = entries_.back();
        entries_.pop_back();
        const std::size_t e = entries_.size();
        if (e == 0) return;
        Neighbor* a = entries_.data();
        std::size_t hole = 0;
        std::size_t c = 1;
        while (e >= 2 && c <= e - 2) {
            if (!neighbor_less(a[c + 1], a[c])) ++c;  // a[c] <= a[c + 1]: take the right child
            a[hole] = a[c];
            hole = c;
            c = 2 * hole + 1;
        }
        if (c == e - 1) {
            a[hole] = a[c];
            hole = c;
        }
        climb(hole, x);
    }

    std::vector<Neighbor> entries_;
    std::uint64_t limit_ = 0;
};

}  // namespace quelm
