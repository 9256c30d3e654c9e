/*
 * Builds depth-first forests with one pool task per tree, either as FlatTree objects or as plain
 * leaf id lists. Both entry points check the data size once and draw every tree seed up front on
 * the calling thread. Each task then gets only its seed and the shared, read-only ForestTreeArgs.
 * Each task seeds its own generator, so tree t depends only on seeds[t]. build_leaf_forest
 * concatenates the per-tree leaf lists in seed order.
 */
#include "tree/forest_builder.hpp"

#include <utility>

#include "core/worker_pool.hpp"
#include "tree/tree_builder.hpp"

namespace quelm {
namespace {

// All seeds come from the run's generator on the calling thread, before any tree.
std::vector<std::uint64_t> draw_tree_seeds(SeededGenerator& generator, std::uint64_t n_trees) {
    std::vector<std::uint64_t> seeds(n_trees);
    for (std::uint64_t t = 0; t < n_trees; ++t) seeds[t] = generator.next_u64();
    return seeds;
}

ForestTreeArgs make_args(std::span<const float> data, std::uint64_t n_points, std::uint64_t dim,
                         std::uint64_t leaf_size, bool angular_trees, std::uint64_t max_depth) {
    // Checked once per forest, so the tree tasks can read rows of data without checking bounds
    // again.
    check_data_rows(data, n_points, dim);
    return ForestTreeArgs{data, n_points, dim, leaf_size, angular_trees, max_depth};
}

}  // namespace

FlatTree build_forest_tree_task(const ForestTreeArgs& args, std::uint64_t seed) {
    SeededGenerator g = seed_generator_from_u64(seed);
    return build_flat_tree(args.data, args.n_points, args.dim, args.leaf_size, g, args.angular_trees,
                           args.max_depth);
}

std::vector<std::vector<std::int32_t>> build_leaf_forest_task(const ForestTreeArgs& args, std::uint64_t seed) {
    SeededGenerator g = seed_generator_from_u64(seed);
    const std::vector<std::int32_t> ids = make_point_ids(args.n_points);
    TreeBuilder builder;
    builder.data = args.data;
    builder.dim = args.dim;
    builder.leaf_size = args.leaf_size;
    builder.max_depth = args.max_depth;
    builder.angular_trees = args.angular_trees;
    // Leaf-list mode collects leaves as id vectors and fills no node arrays.
    builder.flat_mode = false;
    make_tree(builder, ids, g);
    return std::move(builder.leaves);
}

std::vector<FlatTree> build_flat_forest(std::span<const float> data, std::uint64_t n_points, std::uint64_t dim,
                                        std::uint64_t n_trees, std::uint64_t leaf_size, SeededGenerator& generator,
                                        bool angular_trees, std::uint64_t max_depth) {
    // Returns before any draw, so an empty forest leaves the generator's state unchanged.
    if (n_trees == 0) return {};
    const ForestTreeArgs args = make_args(data, n_points, dim, leaf_size, angular_trees, max_depth);
    const std::vector<std::uint64_t> seeds = draw_tree_seeds(generator, n_trees);
    // Task t reads only seeds[t] and the shared args.
    return parallel_map_collect(seeds.size(),
                                [&](std::size_t t) { return build_forest_tree_task(args, seeds[t]); });
}

ForestLeaves build_leaf_forest(std::span<const float> data, std::uint64_t n_points, std::uint64_t dim,
                               std::uint64_t n_trees, std::uint64_t leaf_size, SeededGenerator& generator,
                               bool angular_trees, std::uint64_t max_depth) {
    if (n_trees == 0) return {};
    const ForestTreeArgs args = make_args(data, n_points, dim, leaf_size, angular_trees, max_depth);
    const std::vector<std::uint64_t> seeds = draw_tree_seeds(generator, n_trees);
    std::vector<std::vector<std::vector<std::int32_t>>> per_tree = parallel_map_collect(
        seeds.size(), [&](std::size_t t) { return build_leaf_forest_task(args, seeds[t]); });
    // The total is counted first so `out` is reserved once, and each leaf vector is then moved
    // into it in tree order.
    std::size_t total = 0;
    for (const auto& leaves : per_tree) total += leaves.size();
    ForestLeaves out;
    out.reserve(total);
    for (auto& leaves : per_tree) {
        for (auto& leaf : leaves) out.push_back(std::move(leaf));
    }
    return out;
}

}  // namespace quelm
