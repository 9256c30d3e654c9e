#pragma once
// What a graph-only build keeps: the sorted, corrected k-NN graph and its timings.
#include <cstdint>
#include <vector>

#include "distance/distance_correction.hpp"
#include "distance/distance_kernels.hpp"
#include "index/build_config.hpp"
#include "index/build_stats.hpp"

namespace quelm {

struct GraphOnlyIndex {
    std::vector<std::int32_t> neighbor_indices;  // n_points x n_neighbors, -1 empty
    std::vector<float> neighbor_distances;       // same shape, corrected (empty slots too)
    std::uint64_t n_points = 0;
    std::uint64_t n_neighbors = 0;
    BuildStats build_stats;

    template <class Kernel>
    static GraphOnlyIndex build(BuildConfig config, DistanceCorrection correction);
};

#define QUELM_DECLARE_GRAPH_ONLY_BUILD(KERNEL) \
    extern template GraphOnlyIndex GraphOnlyIndex::build<KERNEL>(BuildConfig, DistanceCorrection);
QUELM_FOR_EACH_KERNEL(QUELM_DECLARE_GRAPH_ONLY_BUILD)
#undef QUELM_DECLARE_GRAPH_ONLY_BUILD

}  // namespace quelm
