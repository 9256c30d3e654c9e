#pragma once
// The k-NN graph under construction: one bounded max-heap per point, the worst
// neighbour in slot 0, so a candidate that cannot improve a row costs one comparison.
// Each slot is a triple (id, distance, new-flag) spread over three row-major arrays,
// which lets the worst distances and the ids be scanned without the other arrays.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/internal_failure.hpp"

namespace quelm {

struct NeighborHeap {
    std::vector<std::int32_t> indices;  // -1 marks an empty slot
    std::vector<float> distances;       // +inf marks an empty slot
    std::vector<std::uint8_t> flags;    // non-zero: not yet sampled as a new candidate
    std::uint64_t n_points = 0;
    std::uint64_t n_neighbors = 0;

    NeighborHeap() = default;
    // Every slot empty: (-1, +inf, 0). A total whose byte size cannot be represented
    // is the internal failure "capacity overflow".
    NeighborHeap(std::uint64_t n_points, std::uint64_t n_neighbors);

    // Same as the constructor; reads better at call sites that build a fresh heap.
    static NeighborHeap create(std::uint64_t n_points, std::uint64_t n_neighbors) {
        return NeighborHeap(n_points, n_neighbors);
    }

    // The k slots of row r; r >= n_points is an internal failure.
    std::span<std::int32_t> indices_row(std::uint64_t r) { return {indices.data() + row_start(r), row_len()}; }
    std::span<float> distances_row(std::uint64_t r) { return {distances.data() + row_start(r), row_len()}; }
    std::span<std::uint8_t> flags_row(std::uint64_t r) { return {flags.data() + row_start(r), row_len()}; }
    std::span<const std::int32_t> indices_row(std::uint64_t r) const {
        return {indices.data() + row_start(r), row_len()};
    }
    std::span<const float> distances_row(std::uint64_t r) const {
        return {distances.data() + row_start(r), row_len()};
    }
    std::span<const std::uint8_t> flags_row(std::uint64_t r) const {
        return {flags.data() + row_start(r), row_len()};
    }

    // checked_flagged_push into row r.
    bool push(std::uint64_t r, std::int32_t id, float distance);

    // Puts every row into ascending distance order, ids and flags travelling with
    // their distances, equal distances keeping their array order.
    void sort_rows();

private:
    std::size_t row_start(std::uint64_t r) const {
        check_index(r, n_points);
        return static_cast<std::size_t>(r * n_neighbors);
    }
    std::size_t row_len() const { return static_cast<std::size_t>(n_neighbors); }
};

// Row lengths that disagree are a caller's broken rule.
[[noreturn]] void fail_heap_row_lengths(std::size_t indices_len, std::size_t distances_len,
                                        std::size_t flags_len);

// Bounded push into one row (three views of the same k slots, owned exclusively by the
// caller). Returns true when (id, distance) entered the row with its flag set, false
// when it was rejected: not below the worst distance, or id already present (whatever
// its stored distance). Comparisons are IEEE ordered: a NaN distance passes the worst
// test and then sinks to a leaf, evicting the worst entry. A row of length 0 is an
// internal failure.
inline bool checked_flagged_push(std::span<std::int32_t> indices_row, std::span<float> distances_row,
                                 std::span<std::uint8_t> flags_row, std::int32_t id, float distance) {
    const std::size_t k = distances_row.size();
    if (k == 0) fail_index_out_of_bounds(0, 0);
    if (indices_row.size() != k || flags_row.size() != k)
        fail_heap_row_lengths(indices_row.size(), k, flags_row.size());
    std::int32_t* ids = indices_row.data();
    float* dist = distances_row.data();
    std::uint8_t* flg = flags_row.data();

    // The worst test comes first: most pushes end here without touching the ids.
    if (distance >= dist[0]) return false;
    for (std::size_t j = 0; j < k; ++j)
        if (ids[j] == id) return false;

    std::size_t c = 0;
    for (;;) {
        const std::size_t left = 2 * c + 1;
        if (left >= k) break;
        // Ties and NaN comparisons pick the left child; an entry equal to the larger
        // child stays above it.
        std::size_t child = left;
        if (left + 1 < k && dist[left + 1] > dist[left]) child = left + 1;
        if (distance >= dist[child]) break;
        dist[c] = dist[child];
        ids[c] = ids[child];
        flg[c] = flg[child];
        c = child;
    }
    dist[c] = distance;
    ids[c] = id;
    flg[c] = 1;
    return true;
}

inline bool NeighborHeap::push(std::uint64_t r, std::int32_t id, float distance) {
    return checked_flagged_push(indices_row(r), distances_row(r), flags_row(r), id, distance);
}

// Rows up to this length are sorted by insertion under a plain less-than.
inline constexpr std::size_t HEAP_ROW_INSERTION_SORT_MAX = 20;

}  // namespace quelm
