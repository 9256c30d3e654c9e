#pragma once
// The two row passes that thin the k-NN graph before it becomes the search graph. A
// candidate is occluded by an entry kept before it when that entry lies closer to it
// than the row's own point does; an occluded candidate is dropped always when
// diversify_prob >= 1, otherwise with probability diversify_prob per occluder, drawn
// from the calling thread's generator. Distances are the kernel's internal ones.
//
// Templates over the kernel so that the distance is inlined; the index folder
// instantiates them once per kernel with the preparation that calls them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/checked_arithmetic.hpp"
#include "core/internal_failure.hpp"
#include "core/thread_generator.hpp"
#include "graph/search_graph.hpp"

namespace quelm {

// The smallest positive normal f32: an entry whose stored distance is not above it
// (duplicates, zero, negative dot_log values, NaN) occludes nothing.
inline constexpr float OCCLUSION_MIN_DISTANCE = 0x1p-126f;

// Whether an occluded candidate goes. At diversify_prob >= 1 without a draw;
// otherwise one 32-bit draw v gives r = (v >> 8) * 2^-24, and the candidate goes when
// diversify_prob > r (never for NaN or values <= 0, yet the draw is made).
inline bool drop_occluded(float diversify_prob) {
    if (diversify_prob >= 1.0f) return true;
    const std::uint32_t v = thread_random_u32();
    const float r = static_cast<float>(v >> 8) * 0x1p-24f;
    return diversify_prob > r;
}

// The data rows of one preparation, with the range check that every occlusion test
// makes before reading a row.
class DataRows {
public:
    DataRows(std::span<const float> data, std::uint64_t dim)
        : data_(data.data()), dim_(dim),
          rows_(dim == 0 ? std::numeric_limits<std::uint64_t>::max() : data.size() / dim) {}

    const float* row(std::int32_t id) const {
        const auto index = static_cast<std::uint64_t>(static_cast<std::int64_t>(id));
        check_index(index, rows_);
        return data_ + index * dim_;
    }
    std::uint64_t dim() const { return dim_; }

private:
    const float* data_;
    std::uint64_t dim_;
    std::uint64_t rows_;
};

// Scans the kept entries in kept order; true when one of them occludes c and the drop
// rule drops it.
template <class Kernel>
inline bool occluded_and_dropped(const NeighborPair* kept, std::size_t kept_count, std::int32_t c, float d_c,
                                 const DataRows& rows, float diversify_prob) {
    if (kept_count == 0) return false;
    const float* c_row = rows.row(c);
    const auto dim = static_cast<std::size_t>(rows.dim());
    for (std::size_t i = 0; i < kept_count; ++i) {
        const NeighborPair& u = kept[i];
        if (!(u.distance > OCCLUSION_MIN_DISTANCE)) continue;
        const float d_uc = Kernel::distance(rows.row(u.id), c_row, dim);
        if (d_c > d_uc && drop_occluded(diversify_prob)) return true;
    }
    return false;
}

// Pass 1: row r of the k-NN graph (ids and distances at r*k .. r*k + k), walked in
// stored order until its first negative id or until degree_cap pairs are kept (tested
// after each append, so a row with a first id keeps at least one pair).
template <class Kernel>
NeighborList diversify_forward_row(std::uint64_t row, std::uint64_t k, std::span<const std::int32_t> neighbor_ids,
                                   std::span<const float> neighbor_distances, std::span<const float> data,
                                   std::uint64_t dim, Kernel, float diversify_prob, std::uint64_t degree_cap) {
    const std::uint64_t start = checked_mul(row, k);
    const std::uint64_t end = checked_add(start, k);
    if (end > neighbor_ids.size()) fail_index_out_of_bounds(neighbor_ids.size(), end);
    if (end > neighbor_distances.size()) fail_index_out_of_bounds(neighbor_distances.size(), end);
    const DataRows rows(data, dim);
    // Kept in the thread's scratch (at most k pairs), then copied out at its final
    // length: one allocation per row, none for a row whose first id is negative.
    thread_local NeighborList kept;
    kept.clear();
    for (std::uint64_t i = start; i < end; ++i) {
        const std::int32_t c = neighbor_ids[i];
        if (c < 0) break;
        const float d_c = neighbor_distances[i];
        if (occluded_and_dropped<Kernel>(kept.data(), kept.size(), c, d_c, rows, diversify_prob)) continue;
        kept.push_back(NeighborPair{c, d_c});
        if (kept.size() >= degree_cap) break;
    }
    return NeighborList(kept.begin(), kept.end());
}

// Visiting order of a reverse row: ascending stored distance. NaN sorts after every
// number so that the comparison stays a strict weak order; -0.0 and +0.0 are equal.
inline bool visit_before(float a, float b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

// Pass 2: row v of the reverse graph, visited by ascending stored distance; negative
// ids are skipped, the visit stops once degree_cap pairs are kept.
template <class Kernel>
NeighborList diversify_reverse_row(std::uint64_t v, const WeightedCsr& reverse, std::span<const float> data,
                                   std::uint64_t dim, Kernel, float diversify_prob, std::uint64_t degree_cap) {
    if (v >= std::numeric_limits<std::uint64_t>::max() || v + 1 >= reverse.row_offsets.size())
        fail_index_out_of_bounds(reverse.row_offsets.size(), v + 1);
    const std::int32_t start = reverse.row_offsets[v];
    const std::int32_t end = reverse.row_offsets[v + 1];
    if (start == end) return {};
    if (start < 0 || start > end) fail_assertion("0 <= row start <= row end");
    if (static_cast<std::uint64_t>(end) > reverse.sources.size())
        fail_index_out_of_bounds(reverse.sources.size(), static_cast<std::uint64_t>(end));
    if (static_cast<std::uint64_t>(end) > reverse.distances.size())
        fail_index_out_of_bounds(reverse.distances.size(), static_cast<std::uint64_t>(end));
    const std::int32_t* sources = reverse.sources.data() + start;
    const float* distances = reverse.distances.data() + start;
    const auto m = static_cast<std::uint32_t>(end - start);

    // Scratch reused by every row this thread prunes; only the result is allocated.
    thread_local std::vector<std::uint32_t> order;
    thread_local NeighborList kept;
    order.resize(m);
    for (std::uint32_t p = 0; p < m; ++p) order[p] = p;
    std::sort(order.begin(), order.end(),
              [distances](std::uint32_t a, std::uint32_t b) { return visit_before(distances[a], distances[b]); });

    const DataRows rows(data, dim);
    kept.clear();
    for (const std::uint32_t p : order) {
        const std::int32_t c = sources[p];
        if (c < 0) continue;
        const float d_c = distances[p];
        if (occluded_and_dropped<Kernel>(kept.data(), kept.size(), c, d_c, rows, diversify_prob)) continue;
        kept.push_back(NeighborPair{c, d_c});
        if (kept.size() >= degree_cap) break;
    }
    return NeighborList(kept.begin(), kept.end());
}

}  // namespace quelm
