/*
 * Checks FlatTree on a hand-built five-point tree and on built trees. leaf_ranges appends the
 * ranges of the leaves under a node in node order; flat_forest_leaves copies each tree's ranges
 * out of leaf_indices into one list. clone_flat_tree copies into separate storage, and
 * renumber_leaves maps ids through a table in place. Node, range or table indices out of range
 * must fail with the texts shown.
 */
#include "tree/flat_tree.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/internal_failure.hpp"
#include "tree/tree_builder.hpp"
#include "tree_test_data.hpp"
#include "test_support/failure_text.hpp"

namespace quelm {
namespace {

// Points 0..4; the root sends {3, 0} left and {4, 1, 2} right.
FlatTree five_point_tree() {
    // As the expected ranges show, a leaf node stores the negated start and end of its slice of
    // leaf_indices: node 1 is {0, -2}, giving [0, 2), and node 2 is {-2, -5}, giving [2, 5). The
    // root {1, 2} points to nodes 1 and 2.
    FlatTree t;
    t.dim = 2;
    t.node_count = 3;
    // Two floats per node for dim 2; only the root has a nonzero normal and offset.
    t.hyperplanes = {0.6f, -0.8f, 0, 0, 0, 0};
    t.offsets = {0.25f, 0, 0};
    t.children = {{1, 2}, {0, -2}, {-2, -5}};
    t.leaf_indices = {3, 0, 4, 1, 2};
    return t;
}

using test_support::failure_text;

TEST(FlatTree, LeafRangesInNodeOrder) {
    const FlatTree t = five_point_tree();
    std::vector<LeafRange> out = {{7, 9}};  // appended to, not replaced
    // From the root: both leaf ranges in node order, after the entry already present.
    t.leaf_ranges(0, out);
    EXPECT_EQ(out, (std::vector<LeafRange>{{7, 9}, {0, 2}, {2, 5}}));
    out.clear();
    t.leaf_ranges(2, out);
    EXPECT_EQ(out, (std::vector<LeafRange>{{2, 5}}));
    // Node 3 is past node_count 3.
    EXPECT_EQ(failure_text([&] { t.leaf_ranges(3, out); }), "index out of bounds: the len is 3 but the index is 3");
}

TEST(FlatTree, ForestLeavesOfTrees) {
    EXPECT_TRUE(flat_forest_leaves({}).empty());

    std::vector<FlatTree> trees;
    trees.push_back(five_point_tree());
    SeededGenerator g = seed_generator_from_u64(1);
    // With no points the tree is a single leaf with an empty range, which appears as an empty
    // entry.
    trees.push_back(build_flat_tree({}, 0, 3, 5, g, false, MAX_TREE_DEPTH));  // one empty leaf
    EXPECT_EQ(flat_forest_leaves(trees), (ForestLeaves{{3, 0}, {4, 1, 2}, {}}));

    // A leaf range beyond leaf_indices.
    trees[0].children[2] = {-2, -6};
    EXPECT_EQ(failure_text([&] { flat_forest_leaves(trees); }), "index out of bounds: the len is 5 but the index is 6");
}

TEST(FlatTree, BuiltTreeLeavesConcatenateToLeafIndices) {
    const std::vector<float> data = tree_test::random_values(500 * 6, 8);
    std::vector<FlatTree> trees;
    for (std::uint64_t seed : {1, 2, 3}) {
        SeededGenerator g = seed_generator_from_u64(seed);
        trees.push_back(build_flat_tree(data, 500, 6, 7, g, seed == 2, MAX_TREE_DEPTH));
    }
    const ForestLeaves leaves = flat_forest_leaves(trees);
    std::size_t next = 0;
    for (const FlatTree& t : trees) {
        std::vector<std::int32_t> joined;
        std::vector<LeafRange> ranges;
        t.leaf_ranges(0, ranges);
        for (std::size_t i = 0; i < ranges.size(); ++i, ++next) {
            ASSERT_LT(next, leaves.size());
            // Each leaf vector holds exactly its ids, with no spare capacity.
            EXPECT_EQ(leaves[next].capacity(), leaves[next].size());
            joined.insert(joined.end(), leaves[next].begin(), leaves[next].end());
        }
        // A tree's leaves, taken in range order, rejoin into its leaf_indices unchanged.
        EXPECT_EQ(joined, t.leaf_indices);
    }
    EXPECT_EQ(next, leaves.size());
}

TEST(FlatTree, CloneSharesNoStorage) {
    const FlatTree source = five_point_tree();
    FlatTree copy = clone_flat_tree(source);
    tree_test::expect_same_tree(copy, source);
    EXPECT_NE(copy.leaf_indices.data(), source.leaf_indices.data());
    copy.leaf_indices[0] = 99;
    copy.hyperplanes[0] = 5.0f;
    EXPECT_EQ(source.leaf_indices[0], 3);
    EXPECT_EQ(source.hyperplanes[0], 0.6f);
}

TEST(FlatTree, RenumberLeaves) {
    FlatTree t = five_point_tree();
    // Entry x of the table is the new id of x; only its low 32 bits are kept.
    const std::vector<std::uint64_t> table = {10, 11, 0x100000002ull, 13, 0xFFFFFFFFFFFFFFFFull};
    // Ids {3, 0, 4, 1, 2} become 13, 10, all-ones cut to 32 bits (-1), 11, and 0x100000002 cut to
    // 2.
    t.renumber_leaves(table);
    EXPECT_EQ(t.leaf_indices, (std::vector<std::int32_t>{13, 10, -1, 11, 2}));
    EXPECT_EQ(t.children, five_point_tree().children);  // the ranges still delimit the same leaves

    // An id at or past the table's length: the entries before it are already replaced.
    FlatTree a = five_point_tree();
    const std::vector<std::uint64_t> short_table = {7, 8, 9, 6};
    // Ids 3 and 0 become 6 and 7, then id 4 fails; ids 1 and 2 are left as they were.
    EXPECT_EQ(failure_text([&] { a.renumber_leaves(short_table); }),
              "index out of bounds: the len is 4 but the index is 4");
    EXPECT_EQ(a.leaf_indices, (std::vector<std::int32_t>{6, 7, 4, 1, 2}));

    // A negative id is widened with its sign and read as unsigned.
    FlatTree b = five_point_tree();
    b.leaf_indices[1] = -1;
    EXPECT_EQ(failure_text([&] { b.renumber_leaves(table); }),
              "index out of bounds: the len is 5 but the index is 18446744073709551615");
    EXPECT_EQ(b.leaf_indices[0], 13);

    FlatTree empty;
    // An empty tree with an empty table changes nothing.
    empty.renumber_leaves({});
    EXPECT_TRUE(empty.leaf_indices.empty());
}

}  // namespace
}  // namespace quelm
