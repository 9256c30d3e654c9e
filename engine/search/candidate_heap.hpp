#pragma once
// The vertices of a query still to be expanded: an unbounded binary min-heap under
// neighbor_less (the root is the nearest entry). It grows as needed and never shrinks,
// so a reused heap stops allocating once it has seen its largest query.
#include <cstdint>
#include <optional>
#include <vector>

#include "search/neighbor.hpp"

namespace quelm {

class CandidateHeap {
public:
    // Empty, with room for `capacity` entries.
    explicit CandidateHeap(std::size_t capacity) { entries_.reserve(capacity); }

    void push(Neighbor entry) {
        std::size_t p = entries_.size();
        entries_.push_back(entry);
        Neighbor* a = entries_.data();
        while (p > 0) {
            const std::size_t parent = (p - 1) / 2;
            if (!neighbor_less(entry, a[parent])) break;
            a[p] = a[parent];
            p = parent;
        }
        a[p] = entry;
    }

    // Removes the nearest entry into `out`; false when the heap is empty.
    bool pop(Neighbor& out) {
        if (entries_.empty()) return false;
        Neighbor* a = entries_.data();
        out = a[0];
        const Neighbor x = entries_.back();
        entries_.pop_back();
        const std::size_t e = entries_.size();
        if (e == 0) return true;
        std::size_t hole = 0;
        std::size_t c = 1;
        while (c + 1 < e) {
            if (!neighbor_less(a[c], a[c + 1])) ++c;  // the nearer child; the right one on ties
            if (!neighbor_less(a[c], x)) break;
            a[hole] = a[c];
            hole = c;
            c = 2 * hole + 1;
        }
        if (c + 1 == e && neighbor_less(a[c], x)) {
            a[hole] = a[c];
            hole = c;
        }
        a[hole] = x;
        return true;
    }

    std::optional<Neighbor> pop() {
        Neighbor n;
        if (!pop(n)) return std::nullopt;
        return n;
    }

    // The nearest entry without removing it; null when the heap is empty.
    const Neighbor* peek() const { return entries_.empty() ? nullptr : entries_.data(); }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::size_t capacity() const { return entries_.capacity(); }
    void clear() { entries_.clear(); }

private:
    std::vector<Neighbor> entries_;
};

}  // namespace quelm
