/*
 * Checks build_flat_forest and build_leaf_forest under worker pools of 1, 2 and 8 threads. Both
 * builders draw one seed per tree from the caller's generator, and tree t equals build_flat_tree
 * run alone on a generator seeded by the t-th draw. Every pool size gives the same trees, and the
 * leaves-only forest equals flat_forest_leaves of the flat one. Zero trees, zero points and data
 * shorter than n * dim are covered too.
 */
#include "tree/forest_builder.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "core/internal_failure.hpp"
#include "core/worker_pool.hpp"
#include "tree/tree_builder.hpp"
#include "tree_test_data.hpp"

namespace quelm {
namespace {

using tree_test::expect_same_tree;

struct ForestCase {
    std::uint64_t n, dim, n_trees, leaf_size;
    bool angular;
};

TEST(ForestBuilder, SameForestForEveryThreadCountAndEqualToStandaloneTrees) {
    // Includes a single point below leaf size 4 and an angular case with leaf size 1.
    for (const ForestCase& k : {ForestCase{700, 13, 9, 12, false}, ForestCase{400, 5, 5, 1, true},
                                ForestCase{1, 3, 3, 4, false}}) {
        SCOPED_TRACE("n " + std::to_string(k.n) + " trees " + std::to_string(k.n_trees));
        const std::vector<float> data = tree_test::random_values(k.n * k.dim, k.n);
        // For every pool size, both builders start from copies of this state.
        const SeededGenerator start = seed_generator_from_u64(2024);

        std::vector<std::vector<FlatTree>> forests;
        std::vector<ForestLeaves> leaf_forests;
        for (int threads : {1, 2, 8}) {
            WorkerPool pool(threads);
            SeededGenerator g = start;
            forests.push_back(pool.execute([&] {
                return build_flat_forest(data, k.n, k.dim, k.n_trees, k.leaf_size, g, k.angular, MAX_TREE_DEPTH);
            }));
            SeededGenerator gl = start;
            leaf_forests.push_back(pool.execute([&] {
                return build_leaf_forest(data, k.n, k.dim, k.n_trees, k.leaf_size, gl, k.angular, MAX_TREE_DEPTH);
            }));
            // Both builders draw exactly one seed per tree from the run's generator.
            SeededGenerator expected = start;
            for (std::uint64_t t = 0; t < k.n_trees; ++t) expected.next_u64();
            EXPECT_EQ(g, expected);
            EXPECT_EQ(gl, expected);
        }

        // Tree t is the tree built alone from the t-th seed.
        SeededGenerator seeds = start;
        ASSERT_EQ(forests[0].size(), k.n_trees);
        for (std::uint64_t t = 0; t < k.n_trees; ++t) {
            // The seeds are replayed from a fresh copy of the start state.
            SeededGenerator tree_gen = seed_generator_from_u64(seeds.next_u64());
            const FlatTree alone = build_flat_tree(data, k.n, k.dim, k.leaf_size, tree_gen, k.angular, MAX_TREE_DEPTH);
            expect_same_tree(forests[0][t], alone);
        }
        for (std::size_t i = 1; i < forests.size(); ++i) {
            ASSERT_EQ(forests[i].size(), k.n_trees);
            for (std::uint64_t t = 0; t < k.n_trees; ++t) expect_same_tree(forests[i][t], forests[0][t]);
            EXPECT_EQ(leaf_forests[i], leaf_forests[0]);
        }
        // Leaves-only equals the flat forest's leaves, ids and order included.
        EXPECT_EQ(leaf_forests[0], flat_forest_leaves(forests[0]));
    }
}

TEST(ForestBuilder, NoTreesLeavesTheGeneratorUntouched) {
    const std::vector<float> data = tree_test::random_values(20, 1);
    SeededGenerator g = seed_generator_from_u64(5);
    const SeededGenerator before = g;
    // No trees: an empty result and no draws from either builder.
    EXPECT_TRUE(build_flat_forest(data, 10, 2, 0, 3, g, false, MAX_TREE_DEPTH).empty());
    EXPECT_TRUE(build_leaf_forest(data, 10, 2, 0, 3, g, false, MAX_TREE_DEPTH).empty());
    EXPECT_EQ(g, before);
}

TEST(ForestBuilder, ZeroPointsGiveOneEmptyLeafPerTree) {
    const std::vector<float> none;
    SeededGenerator g = seed_generator_from_u64(5);
    const std::vector<FlatTree> trees = build_flat_forest(none, 0, 3, 4, 3, g, false, MAX_TREE_DEPTH);
    ASSERT_EQ(trees.size(), 4u);
    for (const FlatTree& t : trees) {
        EXPECT_EQ(t.node_count, 1u);
        // Each tree is one node whose leaf range is [0, 0).
        EXPECT_EQ(t.children, (std::vector<ChildPair>{{0, 0}}));
    }
    // ForestLeaves(4) is four empty leaves, one per tree.
    EXPECT_EQ(build_leaf_forest(none, 0, 3, 4, 3, g, false, MAX_TREE_DEPTH), ForestLeaves(4));
}

TEST(ForestBuilder, ShortDataIsAnInternalFailure) {
    const std::vector<float> data(10, 0.0f);
    SeededGenerator g = seed_generator_from_u64(5);
    // Ten floats where 6 * 2 are needed.
    EXPECT_THROW(build_flat_forest(data, 6, 2, 2, 3, g, false, MAX_TREE_DEPTH), InternalFailure);
    EXPECT_THROW(build_leaf_forest(data, 6, 2, 2, 3, g, false, MAX_TREE_DEPTH), InternalFailure);
}

}  // namespace
}  // namespace quelm
