#pragma once
// The options a build runs with, as the build dispatch filled them. The three optional
// NN-descent options get their defaults inside the build; nothing here is validated.
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "distance/metric_code.hpp"
#include "tree/tree_builder.hpp"

namespace quelm {

enum class TreeBuildStrategy : std::uint8_t { DepthFirst = 0, BreadthFirst = 1 };

// Every build passes MAX_TREE_DEPTH (tree/tree_builder.hpp) to the NN-descent driver.

struct BuildConfig {
    std::optional<std::uint64_t> leaf_size;
    std::optional<std::uint64_t> max_candidates;
    std::optional<std::uint64_t> n_iters;
    TreeBuildStrategy tree_build_strategy = TreeBuildStrategy::DepthFirst;  // graph-only build only
    std::uint64_t tree_batch_width = 0;                                     // graph-only build only
    // n_points x dim values, row-major: owned (moved into a full build's index) or a
    // read-only view of an array the caller keeps alive for the whole build.
    std::variant<std::vector<float>, std::span<const float>> data;
    std::uint64_t n_points = 0;
    std::uint64_t dim = 0;
    std::uint64_t n_neighbors = 0;
    std::uint64_t n_trees = 0;
    std::uint64_t n_search_trees = 0;
    std::uint64_t search_tree_leaf_budget = 0;
    std::uint64_t seed = 0;
    float delta = 0;
    float diversify_prob = 0;
    float pruning_degree_multiplier = 0;
    bool verbose = false;
    MetricCode metric = 0;  // codes 7 to 12 split trees by angle

    std::span<const float> data_view() const {
        if (const auto* owned = std::get_if<std::vector<float>>(&data)) return *owned;
        return std::get<std::span<const float>>(data);
    }
};

}  // namespace quelm
