/*
 * Implements the kernel-free preparation helpers: the rounded degree cap, the flattening of
 * per-row forward lists into i32 CSR arrays, and the smallest finite forward distance.
 */
#include "index/preparation_steps.hpp"

#include <cmath>
#include <limits>

#include "core/checked_arithmetic.hpp"

namespace quelm {

std::uint64_t degree_cap_for(std::uint64_t n_neighbors, float pruning_degree_multiplier) {
    // The product and the rounding are done in f32; the saturating conversion then absorbs NaN,
    // negative and overflowing results.
    const float cap = std::round(static_cast<float>(n_neighbors) * pruning_degree_multiplier);
    return saturating_f32_to_u64(cap);
}

ForwardCsr forward_csr(std::span<const NeighborList> forward) {
    std::uint64_t total = 0;
    for (const NeighborList& list : forward) total += list.size();
    // Checked before any push, so the i32 offset casts below cannot wrap.
    checked_csr_offset(total);
    ForwardCsr csr;
    csr.row_offsets.reserve(forward.size() + 1);
    csr.ids.reserve(total);
    csr.distances.reserve(total);
    csr.row_offsets.push_back(0);
    for (const NeighborList& list : forward) {
        for (const NeighborPair& p : list) {
            csr.ids.push_back(p.id);
            csr.distances.push_back(p.distance);
        }
        csr.row_offsets.push_back(static_cast<std::int32_t>(csr.ids.size()));
    }
    return csr;
}

float distance_floor_of(std::span<const float> distances) {
    float floor = std::numeric_limits<float>::infinity();
    for (float d : distances) {
        // Zero is replaced before the finiteness test, so an all-zero input gives 2^-23, not 0.
        if (d == 0.0f) d = ZERO_DISTANCE_SUBSTITUTE;
        if (!std::isfinite(d)) continue;
        if (d < floor) floor = d;
    }
    return floor;
}

}  // namespace quelm
