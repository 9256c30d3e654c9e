#pragma once
// One whole approximate k-NN graph build for one distance kernel: random-projection
// forest, leaf initialization, then NN-descent iterations (candidate sampling, local
// join in vertex blocks, lock-free application) until an iteration's row insertions
// fall to the convergence threshold or the iteration limit is reached. The heap comes
// back unsorted and uncorrected.
#include <cstdint>
#include <span>
#include <vector>

#include "distance/distance_kernels.hpp"
#include "heap/candidates.hpp"
#include "heap/neighbor_heap.hpp"
#include "nndescent/build_stats.hpp"
#include "core/seeded_generator.hpp"
#include "tree/flat_tree.hpp"

namespace quelm {

struct NNDescentConfig {
    std::uint64_t n_neighbors = 0;
    std::uint64_t n_trees = 0;
    std::uint64_t leaf_size = 0;
    std::uint64_t max_candidates = 0;
    std::uint64_t n_iters = 0;
    std::uint64_t max_depth = 0;
    float delta = 0;
    std::uint8_t angular_trees = 0;
    std::uint8_t verbose = 0;
};

struct NNDescentResult {
    NeighborHeap heap;
    std::vector<FlatTree> forest;  // every tree when the forest was kept, else empty
    NNDescentStats stats;
};

inline constexpr std::uint64_t TREE_BUILD_BREADTH_FIRST = 1;

// K = min(max_candidates, n_neighbors, 60).
std::uint64_t build_candidate_count(std::uint64_t max_candidates, std::uint64_t n_neighbors);

// (f32(n_neighbors) * delta) * f32(n_points) in f32, converted with saturation.
std::uint64_t convergence_threshold(std::uint64_t n_neighbors, float delta, std::uint64_t n_points);

// data holds n_points x dim values, row-major. tree_build_strategy 1 builds the leaves
// breadth-first (only when the forest is not kept); any other value depth-first.
template <class Kernel>
NNDescentResult build_knn_graph(std::span<const float> data, std::uint64_t n_points, std::uint64_t dim, Kernel kernel,
                                const NNDescentConfig& config, SeededGenerator& generator, bool keep_forest,
                                std::uint64_t tree_build_strategy, std::uint64_t tree_batch_width);

#define QUELM_DECLARE_BUILD_KNN_GRAPH(KERNEL)                                                                    \
    extern template NNDescentResult build_knn_graph<KERNEL>(std::span<const float>, std::uint64_t, std::uint64_t, \
                                                            KERNEL, const NNDescentConfig&, SeededGenerator&, bool, \
                                                            std::uint64_t, std::uint64_t);
QUELM_FOR_EACH_KERNEL(QUELM_DECLARE_BUILD_KNN_GRAPH)
#undef QUELM_DECLARE_BUILD_KNN_GRAPH

}  // namespace quelm
