#include "tree/tree_descent.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "distance/cpu_features.hpp"
#include "tree/flat_tree.hpp"
#include "tree/int8_flat_tree.hpp"
#include "tree/tree_builder.hpp"
#include "tree/tree_dot.hpp"
#include "tree_test_data.hpp"

namespace quelm {
namespace {

using Ranges = std::vector<LeafRange>;

// A dim-1 tree given in both forms. Every internal node has normal `normal[v]` and
// offset `offsets[v]`; the query is one integer value. In the int8 form the codes are
// the normals with scale 1 and the query scale is 1, so both forms see the same margin
// q * normal + offset.
struct TwinTree {
    FlatTree flat;
    Int8FlatTree int8;

    TwinTree(std::vector<ChildPair> children, std::vector<float> normal, std::vector<float> offsets,
             std::int32_t n_points) {
        flat.dim = 1;
        flat.node_count = children.size();
        flat.children = children;
        flat.hyperplanes = normal;
        flat.offsets = offsets;
        for (std::int32_t i = 0; i < n_points; ++i) flat.leaf_indices.push_back(i);
        int8.dim = 1;
        int8.node_count = children.size();
        int8.children = children;
        int8.offsets = offsets;
        int8.leaf_indices = flat.leaf_indices;
        for (float h : normal) {
            int8.codes.push_back(static_cast<std::int8_t>(h));
            int8.scales.push_back(h == 0.0f ? 0.0f : 1.0f);
        }
    }
};

struct Outcome {
    Ranges ranges;
    std::uint64_t count = 0;
    SeededGenerator after;
};

// Runs the descent of the given form with lists that hold stale entries.
Outcome descend(const TwinTree& t, bool int8_form, float query, std::uint64_t budget, SeededGenerator g) {
    std::vector<TreeQueueEntry> queue = {{5.0f, 3}, {1.0f, 2}};
    Ranges ranges = {{9, 9}};
    Outcome o;
    if (int8_form) {
        const std::int8_t code = static_cast<std::int8_t>(query);
        o.count = t.int8.search_leaves(&code, 1.0f, g, budget, queue, ranges);
    } else {
        o.count = t.flat.search_leaves(&query, g, budget, queue, ranges);
    }
    o.ranges = ranges;
    o.after = g;
    return o;
}

// Root with two leaves [0, 1) and [1, 3).
TwinTree one_split(float normal, float offset) { return TwinTree({{1, 2}, {0, -1}, {-1, -3}}, {normal, 0, 0}, {offset, 0, 0}, 3); }

const LeafRange kLeft{0, 1};
const LeafRange kRight{1, 3};

class TreeDescent : public ::testing::TestWithParam<bool> {};

TEST_P(TreeDescent, MarginSides) {
    const bool int8_form = GetParam();
    const SeededGenerator g = seed_generator_from_u64(17);
    SeededGenerator one_draw = g;
    const bool coin = one_draw.coin_flip();
    const LeafRange coin_side = coin ? kRight : kLeft;

    struct Case {
        std::string name;
        float normal, offset, query;
        bool tie;
        LeafRange near;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases = {
        {"margin 0 is a tie", 1, 0, 0, true, coin_side},
        {"+1e-8 goes right", 1, SPLIT_EPSILON, 0, false, kRight},
        {"-1e-8 goes left", 1, -SPLIT_EPSILON, 0, false, kLeft},
        {"positive goes right", 1, 0, 3, false, kRight},
        {"negative goes left", 1, 0, -3, false, kLeft},
        {"NaN goes left", 1, nan, 0, false, kLeft},
        {"fallback node always ties", 0, 0, 5, true, coin_side},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TwinTree t = one_split(c.normal, c.offset);
        const SeededGenerator expected_after = c.tie ? one_draw : g;
        const Outcome single = descend(t, int8_form, c.query, 1, g);
        EXPECT_EQ(single.ranges, Ranges{c.near});
        EXPECT_EQ(single.count, 1u);
        EXPECT_EQ(single.after, expected_after);
        // Best-first: near (bound 0) before far, even when the far bound is also 0
        // (a tie at margin 0, or the NaN margin that keeps the parent's bound).
        const LeafRange far = c.near == kLeft ? kRight : kLeft;
        for (std::uint64_t budget : {2ull, 3ull, 100ull}) {
            const Outcome best = descend(t, int8_form, c.query, budget, g);
            EXPECT_EQ(best.ranges, (Ranges{c.near, far}));
            EXPECT_EQ(best.count, 1u);
            EXPECT_EQ(best.after, expected_after);
        }
    }
}

TEST_P(TreeDescent, BudgetZeroEmptyTreeAndRootLeaf) {
    const bool int8_form = GetParam();
    const SeededGenerator g = seed_generator_from_u64(3);
    const TwinTree t = one_split(1, 0);  // margin 0: any descent would draw
    Outcome o = descend(t, int8_form, 0, 0, g);
    EXPECT_TRUE(o.ranges.empty());
    EXPECT_EQ(o.count, 0u);
    EXPECT_EQ(o.after, g);

    const TwinTree none({}, {}, {}, 0);
    for (std::uint64_t budget : {0ull, 1ull, 2ull, 7ull}) {
        o = descend(none, int8_form, 0, budget, g);
        EXPECT_TRUE(o.ranges.empty());
        EXPECT_EQ(o.count, 0u);
        EXPECT_EQ(o.after, g);
    }

    const TwinTree root_leaf({{0, -4}}, {0}, {0}, 4);
    for (std::uint64_t budget : {1ull, 2ull, 7ull}) {
        o = descend(root_leaf, int8_form, 0, budget, g);
        EXPECT_EQ(o.ranges, (Ranges{{0, 4}}));
        EXPECT_EQ(o.count, 0u);
        EXPECT_EQ(o.after, g);
    }
}

TEST_P(TreeDescent, BestFirstOrderOnSevenNodes) {
    const bool int8_form = GetParam();
    // Margins for query 1: root 1 (right), node 1: 3 (right), node 4: -2 (left).
    const TwinTree t({{1, 4}, {2, 3}, {0, -2}, {-2, -3}, {5, 6}, {-3, -5}, {-5, -6}}, {1, 1, 0, 0, 1, 0, 0},
                     {0, 2, 0, 0, -3, 0, 0}, 6);
    const SeededGenerator g = seed_generator_from_u64(8);
    struct Case {
        std::uint64_t budget;
        Ranges ranges;
        std::uint64_t count;
    };
    for (const Case& c : {Case{1, {{3, 5}}, 2}, Case{2, {{3, 5}, {2, 3}}, 3}, Case{3, {{3, 5}, {2, 3}, {5, 6}}, 3},
                          Case{4, {{3, 5}, {2, 3}, {5, 6}, {0, 2}}, 3}, Case{50, {{3, 5}, {2, 3}, {5, 6}, {0, 2}}, 3}}) {
        const Outcome o = descend(t, int8_form, 1, c.budget, g);
        EXPECT_EQ(o.ranges, c.ranges) << "budget " << c.budget;
        EXPECT_EQ(o.count, c.count) << "budget " << c.budget;
        EXPECT_EQ(o.after, g);
    }
}

TEST_P(TreeDescent, NaNMarginGivesFarChildTheParentsBound) {
    const bool int8_form = GetParam();
    // Root margin NaN: near = left (node 1), far = right leaf (node 4) with bound 0.
    // Node 1 margin 5: near = leaf 3 (bound 0), far = leaf 2 (bound 5). The root's far
    // leaf, appended first with bound 0, comes out before leaf 3.
    const TwinTree t({{1, 4}, {2, 3}, {0, -1}, {-1, -2}, {-2, -3}}, {1, 1, 0, 0, 0},
                     {std::numeric_limits<float>::quiet_NaN(), 5, 0, 0, 0}, 3);
    const SeededGenerator g = seed_generator_from_u64(8);
    const Outcome o = descend(t, int8_form, 0, 3, g);
    EXPECT_EQ(o.ranges, (Ranges{{2, 3}, {1, 2}, {0, 1}}));
    EXPECT_EQ(o.count, 2u);
    EXPECT_EQ(o.after, g);
    EXPECT_EQ(descend(t, int8_form, 0, 1, g).ranges, (Ranges{{1, 2}}));
}

INSTANTIATE_TEST_SUITE_P(Forms, TreeDescent, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Int8") : std::string("Float"); });

// The bound of a leaf: the largest |margin| where the root-to-leaf path takes the far
// side. Returns NaN when the path meets a tie (its side would be random).
float path_bound(const FlatTree& t, const float* q, std::uint64_t leaf) {
    std::uint64_t v = 0;
    float bound = 0.0f;
    while (v != leaf) {
        const ChildPair c = t.children[v];
        const float m = tree_dot(q, t.dim, t.hyperplanes.data() + v * t.dim, t.dim) + t.offsets[v];
        if (std::fabs(m) < SPLIT_EPSILON) return std::numeric_limits<float>::quiet_NaN();
        const bool right_near = m > 0.0f;
        const bool leaf_right = leaf >= static_cast<std::uint64_t>(c.second);
        if (leaf_right != right_near) bound = std::max(bound, std::fabs(m));
        v = static_cast<std::uint64_t>(leaf_right ? c.second : c.first);
    }
    return bound;
}

TEST(TreeDescentBuilt, BestFirstOnBuiltTrees) {
    const std::uint64_t n = 800, dim = 11;
    const std::vector<float> data = tree_test::random_values(n * dim, 21);
    SeededGenerator tg = seed_generator_from_u64(2);
    const FlatTree tree = build_flat_tree(data, n, dim, 9, tg, false, MAX_TREE_DEPTH);
    std::vector<LeafRange> all;
    tree.leaf_ranges(0, all);
    std::vector<std::uint64_t> leaf_node_of_start(n + 1, 0);
    std::uint64_t internal = 0;
    for (std::uint64_t v = 0; v < tree.node_count; ++v) {
        if (tree.children[v].first <= 0)
            leaf_node_of_start[static_cast<std::uint64_t>(-tree.children[v].first)] = v;
        else
            ++internal;
    }
    const Int8FlatTree i8 = make_int8_flat_tree(clone_flat_tree(tree));

    const std::vector<float> queries = tree_test::random_values(20 * dim, 22);
    std::vector<TreeQueueEntry> queue;
    Ranges ranges;
    for (std::size_t qi = 0; qi < 20; ++qi) {
        const float* q = queries.data() + qi * dim;
        SeededGenerator g = seed_generator_from_u64(qi);
        const SeededGenerator start = g;
        tree.search_leaves(q, g, 1, queue, ranges);
        ASSERT_EQ(ranges.size(), 1u);
        const LeafRange single = ranges[0];
        const bool no_ties = g == start;

        for (std::uint64_t budget : {2ull, 5ull, 1000ull}) {
            g = start;
            const std::uint64_t count = tree.search_leaves(q, g, budget, queue, ranges);
            EXPECT_EQ(ranges.size(), std::min<std::uint64_t>(budget, all.size()));
            if (no_ties) EXPECT_EQ(ranges[0], single);
            float previous = 0.0f;
            for (const LeafRange& r : ranges) {
                const float b = path_bound(tree, q, leaf_node_of_start[r.start]);
                if (std::isnan(b)) break;
                EXPECT_GE(b, previous);
                previous = b;
            }
            if (budget >= all.size()) {
                Ranges sorted = ranges;
                std::sort(sorted.begin(), sorted.end(), [](auto a, auto b) { return a.start < b.start; });
                EXPECT_EQ(sorted, all);
                EXPECT_EQ(count, internal);
            }
        }

        // The int8 tree with the query's codes: same shape of results.
        float m = 0.0f;
        for (std::size_t i = 0; i < dim; ++i) m = std::max(m, std::fabs(q[i]));
        const float scale = m / 127.0f;
        std::vector<std::int8_t> codes(dim);
        for (std::size_t i = 0; i < dim; ++i) codes[i] = static_cast<std::int8_t>(std::round(q[i] / scale));
        g = start;
        EXPECT_EQ(i8.search_leaves(codes.data(), scale, g, 1000, queue, ranges), internal);
        Ranges sorted = ranges;
        std::sort(sorted.begin(), sorted.end(), [](auto a, auto b) { return a.start < b.start; });
        EXPECT_EQ(sorted, all);
        g = start;
        i8.search_leaves(codes.data(), scale, g, 3, queue, ranges);
        EXPECT_EQ(ranges.size(), 3u);
    }
}

// A query whose margin is 1 in the eight-lane fused form (1e8 and -1e8 meet in the
// lane reduction first) and 0 in the sequential form (1 is lost next to 1e8): the
// descent must take the dot product form that the processor features select.
TEST(TreeDescentBuilt, MarginFollowsTheProcessorsDotForm) {
    FlatTree t;
    t.dim = 8;
    t.node_count = 3;
    t.hyperplanes = std::vector<float>(3 * 8, 0.0f);
    std::fill(t.hyperplanes.begin(), t.hyperplanes.begin() + 8, 1.0f);
    t.offsets = {0, 0, 0};
    t.children = {{1, 2}, {0, -1}, {-1, -2}};
    t.leaf_indices = {0, 1};
    const std::vector<float> query = {1e8f, 1.0f, 0, 0, -1e8f, 0, 0, 0};
    std::vector<TreeQueueEntry> queue;
    Ranges ranges;
    const LeafRange left{0, 1}, right_leaf{1, 2};
    const SeededGenerator g = seed_generator_from_u64(5);
    if (CpuFeatures::has_avx2_fma()) {
        SeededGenerator a = g;
        t.search_leaves(query.data(), a, 1, queue, ranges);
        EXPECT_EQ(ranges, Ranges{right_leaf});
        EXPECT_EQ(a, g);  // margin 1: no tie, no draw
    }
    ForcePortableForTesting portable;
    for (std::uint64_t seed = 0; seed < 16; ++seed) {
        SeededGenerator p = seed_generator_from_u64(seed);
        SeededGenerator expected = p;
        const bool right = expected.coin_flip();
        t.search_leaves(query.data(), p, 1, queue, ranges);
        EXPECT_EQ(ranges, Ranges{right ? right_leaf : left}) << seed;
        EXPECT_EQ(p, expected) << seed;  // margin 0: one coin flip
    }
}

TEST(TreeDescentBuilt, TotalOrderKey) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> ascending = {-std::numeric_limits<float>::infinity(), -1.0f, -0.0f, 0.0f,
                                          1e-30f, 1.0f, std::numeric_limits<float>::infinity(), nan};
    for (std::size_t i = 1; i < ascending.size(); ++i)
        EXPECT_LT(total_order_key(ascending[i - 1]), total_order_key(ascending[i])) << i;
}

}  // namespace
}  // namespace quelm
