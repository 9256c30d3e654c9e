#include "heap/neighbor_heap.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/checked_arithmetic.hpp"

namespace quelm {

NeighborHeap::NeighborHeap(std::uint64_t n_points_, std::uint64_t n_neighbors_)
    : n_points(n_points_), n_neighbors(n_neighbors_) {
    const std::size_t total = checked_mul(n_points_, n_neighbors_);
    // The widest element decides whether the arrays can exist at all.
    (void)checked_bytes<std::int32_t>(total);
    if (total == 0) return;
    indices.assign(total, -1);
    distances.assign(total, std::numeric_limits<float>::infinity());
    flags.assign(total, 0);
}

void fail_heap_row_lengths(std::size_t indices_len, std::size_t distances_len, std::size_t flags_len) {
    // The first slot that one of the three views lacks.
    const std::size_t shortest = std::min({indices_len, distances_len, flags_len});
    fail_index_out_of_bounds(shortest, shortest);
}

namespace {

struct SortEntry {
    float distance;
    std::int32_t id;
    std::uint8_t flag;
};

// Plain less-than, except that NaN ranks above every number and equal to every NaN.
// Identical to `<` on rows without NaN, but a strict weak order, which the merge sort
// for long rows needs (with `<` alone NaN breaks transitivity of equivalence).
inline bool sorts_before(float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

void insertion_sort(SortEntry* a, std::size_t len) {
    // An entry moves left only past entries with a strictly greater distance, so a
    // NaN never moves and nothing moves across one.
    for (std::size_t i = 1; i < len; ++i) {
        const SortEntry x = a[i];
        std::size_t j = i;
        while (j > 0 && x.distance < a[j - 1].distance) {
            a[j] = a[j - 1];
            --j;
        }
        a[j] = x;
    }
}

}  // namespace

void NeighborHeap::sort_rows() {
    const std::size_t k = static_cast<std::size_t>(n_neighbors);
    if (k == 0) return;
    std::vector<SortEntry> scratch(k);
    for (std::uint64_t r = 0; r < n_points; ++r) {
        const std::size_t base = static_cast<std::size_t>(r) * k;
        for (std::size_t j = 0; j < k; ++j)
            scratch[j] = SortEntry{distances[base + j], indices[base + j], flags[base + j]};
        if (k <= HEAP_ROW_INSERTION_SORT_MAX) {
            insertion_sort(scratch.data(), k);
        } else {
            std::stable_sort(scratch.begin(), scratch.end(), [](const SortEntry& a, const SortEntry& b) {
                return sorts_before(a.distance, b.distance);
            });
        }
        for (std::size_t j = 0; j < k; ++j) {
            distances[base + j] = scratch[j].distance;
            indices[base + j] = scratch[j].id;
            flags[base + j] = scratch[j].flag;
        }
    }
}

}  // namespace quelm
