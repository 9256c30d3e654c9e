#pragma once
// Depth-first forests: one tree per task on the worker pool. All tree seeds are drawn
// from the run's generator on the calling thread before any tree is built, so the
// forest does not depend on the pool's thread count or schedule.
#include <cstdint>
#include <span>
#include <vector>

#include "core/seeded_generator.hpp"
#include "tree/flat_tree.hpp"
#include "tree/forest_leaves.hpp"

namespace quelm {

// What every tree task of one forest call reads.
struct ForestTreeArgs {
    std::span<const float> data;  // n_points x dim, row-major
    std::uint64_t n_points = 0;
    std::uint64_t dim = 0;
    std::uint64_t leaf_size = 0;
    bool angular_trees = false;
    std::uint64_t max_depth = 0;
};

// n_trees flat trees, tree t built from the t-th next_u64 of `generator`. Draws exactly
// n_trees values (none when n_trees is 0).
std::vector<FlatTree> build_flat_forest(std::span<const float> data, std::uint64_t n_points, std::uint64_t dim,
                                        std::uint64_t n_trees, std::uint64_t leaf_size, SeededGenerator& generator,
                                        bool angular_trees, std::uint64_t max_depth);

// The leaves of the same trees, tree by tree in seed order, each tree's leaves in node
// order: equal to flat_forest_leaves(build_flat_forest(...)) for the same state.
ForestLeaves build_leaf_forest(std::span<const float> data, std::uint64_t n_points, std::uint64_t dim,
                               std::uint64_t n_trees, std::uint64_t leaf_size, SeededGenerator& generator,
                               bool angular_trees, std::uint64_t max_depth);

FlatTree build_forest_tree_task(const ForestTreeArgs& args, std::uint64_t seed);

std::vector<std::vector<std::int32_t>> build_leaf_forest_task(const ForestTreeArgs& args, std::uint64_t seed);

}  // namespace quelm
