#pragma once
// The kernel-free steps of index preparation: the degree cap, the forward CSR and the
// distance floor.
#include <cstdint>
#include <span>
#include <vector>

#include "graph/search_graph.hpp"

namespace quelm {

// An exact zero among the forward distances counts as this value (2^-23) in the floor.
inline constexpr float ZERO_DISTANCE_SUBSTITUTE = 0x1p-23f;

// roundf(f32(k) * multiplier) converted with saturation: NaN and negatives give 0,
// 2^64 and beyond (+inf included) give 2^64 - 1. k = 30 and 1.5 give 45.
std::uint64_t degree_cap_for(std::uint64_t n_neighbors, float pruning_degree_multiplier);

// The forward lists concatenated in row order, with i32 offsets (n + 1, first 0).
struct ForwardCsr {
    std::vector<std::int32_t> row_offsets;
    std::vector<std::int32_t> ids;
    std::vector<float> distances;
};

// Counts in 64 bits; a total of 2^31 edges or more is an internal failure.
ForwardCsr forward_csr(std::span<const NeighborList> forward);

// The smallest finite value, zeros counted as ZERO_DISTANCE_SUBSTITUTE; +inf when none
// is finite.
float distance_floor_of(std::span<const float> distances);

}  // namespace quelm
