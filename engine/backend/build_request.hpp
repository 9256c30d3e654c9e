#pragma once
// The checked settings of one construction, as the constructor hands them to a build.
// Option strings and their combinations have been checked; sizes and counts arrive as
// the caller gave them, and absent options stay absent until the build fills its
// defaults.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "backend/quantized_cosine_index.hpp"
#include "distance/metric_code.hpp"
#include "index/build_config.hpp"

namespace quelm {

// The seed of a construction without random_state.
inline constexpr std::uint64_t DEFAULT_RANDOM_STATE = 42;

// The batch width the searchable build writes into its BuildConfig; the full build
// always grows depth-first trees and never reads it.
inline constexpr std::uint64_t SEARCHABLE_TREE_BATCH_WIDTH = 6;

struct BuildRequest {
    std::vector<float> data;  // n_points x dim, row-major; moves into the built index
    std::uint64_t n_points = 0;
    std::uint64_t dim = 0;
    MetricCode metric = 0;
    bool cosine_normalized = false;  // cosine with normalize=True
    bool use_cosine_direct = false;  // any cosine mode but "log"
    QuantizationKind quantization = QuantizationKind::None;
    std::uint64_t quantized_candidate_width = 0;
    std::uint64_t quantized_rerank_width = 0;
    bool tree_quantization_int8 = false;
    bool retain_fp32_data = true;
    std::uint64_t n_neighbors = 0;
    std::optional<std::uint64_t> n_trees;
    std::uint64_t n_search_trees = 1;
    std::uint64_t search_tree_leaf_budget = 1;
    std::optional<std::uint64_t> leaf_size;
    std::optional<std::uint64_t> max_candidates;
    std::optional<std::uint64_t> n_iters;
    float delta = 0.001f;
    std::optional<std::uint64_t> random_state;
    float diversify_prob = 1.0f;
    float pruning_degree_multiplier = 1.5f;
    bool verbose = false;
};

struct GraphOnlyBuildRequest {
    std::span<const float> data;  // n_points x dim, row-major; borrowed for the build only
    std::uint64_t n_points = 0;
    std::uint64_t dim = 0;
    MetricCode metric = 0;
    bool cosine_normalized = false;
    bool use_cosine_direct = false;
    std::uint64_t n_neighbors = 0;
    std::optional<std::uint64_t> n_trees;
    std::optional<std::uint64_t> leaf_size;
    std::optional<std::uint64_t> max_candidates;
    std::optional<std::uint64_t> n_iters;
    float delta = 0.001f;
    std::optional<std::uint64_t> random_state;
    bool verbose = false;
    TreeBuildStrategy tree_build_strategy = TreeBuildStrategy::BreadthFirst;
    std::uint64_t tree_batch_width = 6;  // read only for breadth-first
};

// round(2 log10 n_points), saturated to u64, at most 12, and 3 when below 4.
std::uint64_t default_n_trees(std::uint64_t n_points);

}  // namespace quelm
