#pragma once
// The engine index of one distance kernel: the data, the sorted and corrected k-NN
// graph, the search trees and, once prepared, the pruned search graph, the distance
// floor and the leaf-order layout. The record itself is kernel-free; the kernel is the
// template argument of the algorithms that build, prepare and search it, and the
// backend that owns an Index fixes it (MetricIndex<Kernel>).
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "distance/distance_correction.hpp"
#include "distance/distance_kernels.hpp"
#include "graph/search_graph.hpp"
#include "index/build_config.hpp"
#include "index/build_stats.hpp"
#include "tree/flat_tree.hpp"

namespace quelm {

struct Index {
    std::vector<float> data;                     // n_points x dim; layout order once prepared
    std::vector<std::int32_t> neighbor_indices;  // n_points x n_neighbors, original ids, -1 empty
    std::vector<float> neighbor_distances;       // same shape, corrected (empty slots too)
    SearchGraph search_graph;                    // empty rows until prepared, then layout positions
    std::vector<FlatTree> search_trees;          // leaf ids become layout positions when prepared
    std::vector<std::uint64_t> layout_order;     // layout position -> original row id
    BuildStats build_stats;
    std::optional<std::vector<float>> raw_neighbor_distances;  // uncorrected; until prepared
    std::uint64_t n_points = 0;
    std::uint64_t dim = 0;
    DistanceCorrection distance_correction = DistanceCorrection::None;
    std::uint64_t n_neighbors = 0;
    std::uint64_t search_tree_leaf_budget = 0;
    std::uint64_t seed = 0;
    float distance_floor = std::numeric_limits<float>::infinity();  // internal units
    float diversify_prob = 1.0f;
    float pruning_degree_multiplier = 1.5f;
    bool prepared = false;

    // The full build: NN-descent with the forest kept, rows sorted, distances corrected;
    // returns an unprepared index.
    template <class Kernel>
    static Index build(BuildConfig config, DistanceCorrection correction);

    // The build of the quantized cosine modes: a cosine_direct build, prepared at once.
    static Index build_and_prepare(BuildConfig config);

    // Derives the search graph, distance floor and layout; does nothing when already
    // prepared. The caller holds the index exclusively. Parallel loops run on the
    // calling thread's pool.
    template <class Kernel>
    void prepare();

    // The search graph in original row ids (a prepared index).
    SearchGraph export_search_graph() const;

    // A copy of search tree 0 with leaf ids in original row ids; none without trees.
    std::optional<FlatTree> export_search_tree() const;

    // An independent deep copy of every field (an index is large, so copies are explicit).
    Index clone() const;

    // The kernel-free end of prepare(): takes the merged graph (original row ids) and
    // the floor, lays the points out in tree 0's leaf order, renumbers graph and trees,
    // and marks the index prepared. Every check runs before the index is written.
    void finish_preparation(SearchGraph graph, float floor);

    // The preconditions of prepare() that would otherwise turn into reads past the
    // arrays: k-NN arrays of n x k entries, data of n x dim values.
    void check_preparation_input() const;
};

#define QUELM_DECLARE_INDEX_ALGORITHMS(KERNEL)                                   \
    extern template Index Index::build<KERNEL>(BuildConfig, DistanceCorrection); \
    extern template void Index::prepare<KERNEL>();
QUELM_FOR_EACH_KERNEL(QUELM_DECLARE_INDEX_ALGORITHMS)
#undef QUELM_DECLARE_INDEX_ALGORITHMS

}  // namespace quelm
