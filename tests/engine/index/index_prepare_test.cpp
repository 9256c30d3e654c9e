/*
 * Checks Index::prepare, which lays a built index out in the first search tree's leaf order,
 * builds the search graph and sets the distance floor, along with clone and the two exports that
 * map results back to the original numbering. Each test builds a clustered index through `built`,
 * runs prepare inside `in_pool`, and compares the result against copies taken before. The
 * expectations pin down several rules. A second prepare changes nothing. One and eight workers
 * give byte-identical output. A failed prepare leaves the index unprepared and unrenumbered, and a
 * later prepare can still succeed.
 */
#include "index/index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "core/internal_failure.hpp"
#include "index/index_test_support.hpp"
#include "index/preparation_steps.hpp"

namespace quelm {
namespace {

using index_testing::clustered_points;
using namespace test_support;

// Used both as the floor of an index with no scored pairs and as an unbounded pruning multiplier.
constexpr float INF = std::numeric_limits<float>::infinity();

// Builds an index over `n` clustered points with the squared-Euclidean kernel and Sqrt correction,
// in a two-worker pool. `p` sets the diversify probability, `multiplier` the pruning degree
// multiplier, and `n_search_trees` how many trees the index keeps.
Index built(std::uint64_t n, std::uint64_t dim, std::uint64_t seed, float p = 1.0f, float multiplier = 1.5f,
            std::uint64_t n_search_trees = 1) {
    return in_pool(2, [&] {
        BuildConfig c = default_build_config(clustered_points(n, dim, seed), n, dim);
        c.diversify_prob = p;
        c.pruning_degree_multiplier = multiplier;
        c.n_search_trees = n_search_trees;
        return Index::build<SqeuclideanKernel>(std::move(c), DistanceCorrection::Sqrt);
    });
}

TEST(PreparationSteps, DegreeCapTable) {
    const struct {
        std::uint64_t k;
        float multiplier;
        std::uint64_t cap;
    } cases[] = {
        {30, 1.5f, 45}, {3, 0.5f, 2}, {5, 0.5f, 3}, {10, 0.0f, 0}, {10, -1.0f, 0},
        {10, std::numeric_limits<float>::quiet_NaN(), 0}, {10, INF, std::numeric_limits<std::uint64_t>::max()},
        {0, INF, 0}, {1, 3e19f, std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& c : cases) EXPECT_EQ(degree_cap_for(c.k, c.multiplier), c.cap) << c.k << " " << c.multiplier;
}

TEST(PreparationSteps, DistanceFloorTable) {
    // No distances at all give an infinite floor.
    EXPECT_EQ(distance_floor_of({}), INF);
    const std::vector<float> zeros{0.5f, -0.0f, 0.3f};
    // -0.0 counts as a zero and is replaced by 2^-23 before the minimum is taken, so the floor
    // here is 2^-23 rather than 0.3.
    EXPECT_EQ(distance_floor_of(zeros), 0x1p-23f);
    const std::vector<float> smaller{0.0f, 1e-9f};
    // The zero substitute is not a lower bound: a real distance of 1e-9 below 2^-23 still wins.
    EXPECT_EQ(distance_floor_of(smaller), 1e-9f);
    const std::vector<float> negative{0.5f, -2.0f};
    // Negative finite distances are kept as they are.
    EXPECT_EQ(distance_floor_of(negative), -2.0f);
    const std::vector<float> non_finite{std::numeric_limits<float>::quiet_NaN(), INF, -INF};
    // NaN and both infinities are skipped, so a list of only non-finite values behaves like an
    // empty one.
    EXPECT_EQ(distance_floor_of(non_finite), INF);
}

// Prepare on an already prepared index must not rebuild anything or add to the timings, so the
// graph, data and three timing fields all stay bit-for-bit the same.
TEST(IndexPrepare, SecondPrepareChangesNothing) {
    Index index = built(300, 6, 1);
    in_pool(2, [&] { index.prepare<SqeuclideanKernel>(); });
    // Only the three timing fields under test are copied into a fresh BuildStats, to compare after
    // the second prepare.
    const BuildStats stats = [&] {
        BuildStats s;
        s.search_graph_seconds = index.build_stats.search_graph_seconds;
        s.layout_seconds = index.build_stats.layout_seconds;
        s.total_seconds = index.build_stats.total_seconds;
        return s;
    }();
    // The graph is deep-copied because the second prepare could otherwise change the object being
    // compared against.
    const SearchGraph graph = clone_search_graph(index.search_graph);
    const std::vector<float> data = index.data;
    in_pool(2, [&] { index.prepare<SqeuclideanKernel>(); });
    EXPECT_TRUE(same_graph(graph, index.search_graph));
    EXPECT_TRUE(same_floats(data, index.data));
    EXPECT_EQ(stats.search_graph_seconds, index.build_stats.search_graph_seconds);
    EXPECT_EQ(stats.layout_seconds, index.build_stats.layout_seconds);
    EXPECT_EQ(stats.total_seconds, index.build_stats.total_seconds);
}

// After prepare, point j is the point that was tree 0's j-th leaf: layout_order[j] holds its old
// id, its data row moves with it, and tree 0's leaves become 0..n-1. Every other tree is
// renumbered through the same map. The k-NN indices and corrected distances keep their original
// numbering and values. The raw distances are dropped.
TEST(IndexPrepare, LayoutIsTreeZerosLeafOrderAndEverythingMovesWithIt) {
    Index index = built(300, 6, 2, 1.0f, 1.5f, 3);
    ASSERT_EQ(index.search_trees.size(), 3u);
    const std::vector<std::int32_t> leaves = index.search_trees[0].leaf_indices;
    const std::vector<std::int32_t> second = index.search_trees[1].leaf_indices;
    const std::vector<float> original = index.data;
    const std::vector<std::int32_t> knn = index.neighbor_indices;
    const std::vector<float> corrected = index.neighbor_distances;
    const double total_before = index.build_stats.total_seconds;
    in_pool(2, [&] { index.prepare<SqeuclideanKernel>(); });

    ASSERT_EQ(index.layout_order.size(), leaves.size());
    // Inverse of `leaves`: position[old id] = new slot, used to predict the renumbered leaves of
    // tree 1.
    std::vector<std::uint64_t> position(leaves.size());
    for (std::size_t j = 0; j < leaves.size(); ++j) {
        EXPECT_EQ(index.layout_order[j], static_cast<std::uint64_t>(leaves[j]));
        EXPECT_EQ(index.search_trees[0].leaf_indices[j], static_cast<std::int32_t>(j));
        position[leaves[j]] = j;
        for (std::size_t d = 0; d < index.dim; ++d)
            ASSERT_EQ(index.data[j * index.dim + d], original[leaves[j] * index.dim + d]);
    }
    for (std::size_t i = 0; i < second.size(); ++i)
        EXPECT_EQ(index.search_trees[1].leaf_indices[i], static_cast<std::int32_t>(position[second[i]]));
    EXPECT_EQ(index.neighbor_indices, knn);
    EXPECT_TRUE(same_floats(index.neighbor_distances, corrected));
    EXPECT_FALSE(index.raw_neighbor_distances.has_value());
    // The sum is grouped as prepare adds it, so the floating-point totals compare exactly.
    EXPECT_EQ(index.build_stats.total_seconds,
              (index.build_stats.layout_seconds + index.build_stats.search_graph_seconds) + total_before);

    // The exports undo the layout exactly.
    const std::optional<FlatTree> tree = index.export_search_tree();
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(tree->leaf_indices, leaves);
    EXPECT_EQ(index.search_trees[0].leaf_indices[0], 0);
    const SearchGraph exported = index.export_search_graph();
    // The exported row for original id layout_order[j] must hold internal row j's neighbours
    // mapped back to original ids, in the same order.
    for (std::uint64_t j = 0; j < index.n_points; ++j) {
        const auto inside = index.search_graph.neighbors_of(j);
        const auto outside = exported.neighbors_of(index.layout_order[j]);
        ASSERT_EQ(inside.size(), outside.size());
        for (std::size_t i = 0; i < inside.size(); ++i)
            ASSERT_EQ(index.layout_order[static_cast<std::uint64_t>(inside[i])], static_cast<std::uint64_t>(outside[i]));
    }
}

// The floor is the smallest distance over all ordered pairs in kernel units, with no Sqrt
// correction applied, after exact zeros are replaced by ZERO_DISTANCE_SUBSTITUTE. The data is
// copied before prepare reorders it, though the minimum does not depend on order.
TEST(IndexPrepare, FloorEqualsTheClosestPairByBruteForce) {
    const std::uint64_t n = 80, dim = 4;
    Index index = built(n, dim, 3);
    const std::vector<float> data = index.data;
    in_pool(2, [&] { index.prepare<SqeuclideanKernel>(); });
    float closest = INF;
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t j = 0; j < n; ++j)
            if (i != j) {
                float d = SqeuclideanKernel::distance(&data[i * dim], &data[j * dim], dim);
                if (d == 0.0f) d = ZERO_DISTANCE_SUBSTITUTE;
                closest = std::min(closest, d);
            }
    EXPECT_EQ(index.distance_floor, closest);
}

// With diversify probability 0 and a multiplier of 100, neither diversification nor the degree cap
// removes edges. The graph must then equal every k-NN edge taken in both directions, with empty
// slots (negative ids) and self-edges dropped. Because std::set orders its ids, each exported row
// must be ascending and free of duplicates.
TEST(IndexPrepare, WithoutPruningTheGraphIsTheSymmetricUnionOfTheKnnGraph) {
    const std::uint64_t n = 250;
    Index index = built(n, 5, 4, 0.0f, 100.0f);
    std::vector<std::set<std::int32_t>> oracle(n);
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t j = 0; j < index.n_neighbors; ++j) {
            const std::int32_t t = index.neighbor_indices[i * index.n_neighbors + j];
            if (t < 0 || static_cast<std::uint64_t>(t) == i) continue;
            oracle[i].insert(t);
            oracle[t].insert(static_cast<std::int32_t>(i));
        }
    in_pool(2, [&] { index.prepare<SqeuclideanKernel>(); });
    const SearchGraph exported = index.export_search_graph();
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto row = exported.neighbors_of(i);
        EXPECT_EQ(std::vector<std::int32_t>(row.begin(), row.end()),
                  std::vector<std::int32_t>(oracle[i].begin(), oracle[i].end()))
            << i;
    }
}

// Prepare must give the same graph, layout, data, tree and floor whatever the worker count. The
// floor is compared by bit pattern so that -0.0 and 0.0 would not pass as equal.
TEST(IndexPrepare, ByteIdenticalForOneAndEightThreads) {
    Index one = built(400, 6, 5);
    Index eight = built(400, 6, 5);
    in_pool(1, [&] { one.prepare<SqeuclideanKernel>(); });
    in_pool(8, [&] { eight.prepare<SqeuclideanKernel>(); });
    EXPECT_TRUE(same_graph(one.search_graph, eight.search_graph));
    EXPECT_TRUE(same_floats(one.data, eight.data));
    EXPECT_EQ(one.layout_order, eight.layout_order);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(one.distance_floor), std::bit_cast<std::uint32_t>(eight.distance_floor));
    EXPECT_EQ(one.search_trees[0].leaf_indices, eight.search_trees[0].leaf_indices);
}

// Runs once on an unprepared and once on a prepared original, so both states of clone are covered.
TEST(IndexClone, CopiesEveryFieldAndSharesNothing) {
    for (bool prepare : {false, true}) {
        Index original = built(300, 6, 7);
        if (prepare) in_pool(2, [&] { original.prepare<SqeuclideanKernel>(); });
        Index copy = original.clone();
        EXPECT_TRUE(same_floats(copy.data, original.data));
        EXPECT_EQ(copy.neighbor_indices, original.neighbor_indices);
        EXPECT_TRUE(same_floats(copy.neighbor_distances, original.neighbor_distances));
        EXPECT_TRUE(same_graph(copy.search_graph, original.search_graph));
        ASSERT_EQ(copy.search_trees.size(), original.search_trees.size());
        EXPECT_EQ(copy.search_trees[0].leaf_indices, original.search_trees[0].leaf_indices);
        EXPECT_EQ(copy.layout_order, original.layout_order);
        EXPECT_EQ(copy.raw_neighbor_distances.has_value(), original.raw_neighbor_distances.has_value());
        EXPECT_EQ(copy.build_stats.total_seconds, original.build_stats.total_seconds);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(copy.distance_floor),
                  std::bit_cast<std::uint32_t>(original.distance_floor));
        EXPECT_EQ(copy.prepared, original.prepared);
        EXPECT_EQ(copy.seed, original.seed);
        EXPECT_EQ(copy.distance_correction, original.distance_correction);
        // Preparing or changing the copy leaves the original as it was.
        const std::vector<std::uint64_t> layout_before = original.layout_order;
        in_pool(2, [&] { copy.prepare<SqeuclideanKernel>(); });
        copy.data[0] += 1.0f;
        EXPECT_EQ(original.layout_order, layout_before);
        EXPECT_EQ(original.prepared, prepare);
        EXPECT_NE(copy.data[0], original.data[0]);
    }
}

// Prepare must validate before it changes anything. A thrown InternalFailure leaves prepared
// false, the raw distances present, the data unreordered and the graph empty. An index whose
// leaves are then restored must prepare normally.
TEST(IndexPrepare, AFailedPrepareLeavesTheIndexUnpreparedAndALaterOneSucceeds) {
    Index index = built(200, 5, 6, 1.0f, 1.5f, 2);
    const std::vector<float> data = index.data;
    const std::vector<std::int32_t> tree0 = index.search_trees[0].leaf_indices;
    // Saved so the broken leaf in tree 1 can be restored before the final, successful prepare.
    const std::int32_t kept1 = index.search_trees[1].leaf_indices[3];

    // A repeated point in tree 0.
    index.search_trees[0].leaf_indices[1] = index.search_trees[0].leaf_indices[0];
    EXPECT_THROW(in_pool(2, [&] { index.prepare<SqeuclideanKernel>(); }), InternalFailure);
    EXPECT_FALSE(index.prepared);
    EXPECT_TRUE(index.raw_neighbor_distances.has_value());
    EXPECT_TRUE(same_floats(index.data, data));
    EXPECT_TRUE(index.search_graph.neighbors.empty());
    index.search_trees[0].leaf_indices = tree0;

    // An out-of-range leaf in a later tree: no tree may be renumbered.
    index.search_trees[1].leaf_indices[3] = 200;
    EXPECT_THROW(in_pool(2, [&] { index.prepare<SqeuclideanKernel>(); }), InternalFailure);
    EXPECT_FALSE(index.prepared);
    EXPECT_EQ(index.search_trees[0].leaf_indices, tree0);
    index.search_trees[1].leaf_indices[3] = kept1;

    in_pool(2, [&] { index.prepare<SqeuclideanKernel>(); });
    EXPECT_TRUE(index.prepared);
    EXPECT_EQ(index.export_search_tree()->leaf_indices, tree0);
}

// The messages follow an assertion-text format. A short leaf list reports the length mismatch (2
// against 3), and both a too-large id and -1 fail the same `old_idx < self.n_points` check.
TEST(IndexPrepare, LayoutChecksTheirMessages) {
    struct Case {
        const char* name;
        std::vector<std::int32_t> leaves;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"missing point", {0, 1}, "assertion `left == right` failed\n  left: 2\n right: 3"},
        {"point out of range", {0, 1, 3}, "assertion failed: old_idx < self.n_points"},
        {"negative point", {0, -1, 2}, "assertion failed: old_idx < self.n_points"},
        {"repeated point", {0, 1, 0}, "assertion `left == right` failed\n  left: 0\n right: 18446744073709551615"},
    };
    for (const Case& c : cases) {
        // Three points, so each leaf list is checked against n_points = 3.
        Index index = built(3, 2, 7, 1.0f, 1.5f, 1);
        index.search_trees[0].leaf_indices = c.leaves;
        try {
            in_pool(1, [&] { index.prepare<SqeuclideanKernel>(); });
            ADD_FAILURE() << c.name;
        } catch (const InternalFailure& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.name;
        }
        EXPECT_FALSE(index.prepared) << c.name;
    }
}

// Covers three shapes. An empty index prepares to one zero row offset and an infinite floor. With
// k = 0 and no trees there are no pairs, so the 20 rows get 21 zero offsets, an infinite floor, an
// identity layout and no tree to export. With a cap of 0 there are no edges, yet the floor is
// finite, so it does not depend on graph edges surviving the cap.
TEST(IndexPrepare, EdgeShapes) {
    // No points.
    Index empty = in_pool(1, [] {
        return Index::build<SqeuclideanKernel>(default_build_config({}, 0, 3), DistanceCorrection::None);
    });
    in_pool(1, [&] { empty.prepare<SqeuclideanKernel>(); });
    EXPECT_TRUE(empty.prepared);
    EXPECT_EQ(empty.search_graph.row_offsets, std::vector<std::int32_t>{0});
    EXPECT_EQ(empty.distance_floor, INF);
    EXPECT_TRUE(empty.layout_order.empty() && empty.data.empty());
    EXPECT_EQ(empty.export_search_graph().row_offsets, std::vector<std::int32_t>{0});

    // k = 0 and no search trees: no edges, identity layout.
    Index no_edges = in_pool(1, [] {
        // The trailing 0 is k, so the build stores no neighbours and prepare has no pairs to
        // score.
        BuildConfig c = default_build_config(clustered_points(20, 3, 8), 20, 3, 0);
        c.n_search_trees = 0;
        return Index::build<SqeuclideanKernel>(std::move(c), DistanceCorrection::None);
    });
    const std::vector<float> data = no_edges.data;
    in_pool(1, [&] { no_edges.prepare<SqeuclideanKernel>(); });
    EXPECT_EQ(no_edges.search_graph.row_offsets, std::vector<std::int32_t>(21, 0));
    EXPECT_EQ(no_edges.distance_floor, INF);
    EXPECT_TRUE(same_floats(no_edges.data, data));
    for (std::uint64_t i = 0; i < 20; ++i) EXPECT_EQ(no_edges.layout_order[i], i);
    EXPECT_FALSE(no_edges.export_search_tree().has_value());

    // Cap 0: no edges, yet a floor.
    Index capped = built(60, 3, 9, 1.0f, 0.0f);
    in_pool(1, [&] { capped.prepare<SqeuclideanKernel>(); });
    EXPECT_TRUE(capped.search_graph.neighbors.empty());
    EXPECT_TRUE(std::isfinite(capped.distance_floor));
}

// With one float fewer than n × dim, prepare must throw rather than read past the data.
TEST(IndexPrepare, RefusesArraysShorterThanTheirShape) {
    Index index = built(50, 3, 10);
    index.data.pop_back();
    EXPECT_THROW(in_pool(1, [&] { index.prepare<SqeuclideanKernel>(); }), InternalFailure);
    EXPECT_FALSE(index.prepared);
}

// Before prepare, the exported graph has n + 1 zero offsets and the exported tree equals the
// stored one. A leaf of 40 with n = 40 is reported as an index-out-of-bounds failure. A leaf of -1
// and a layout entry of 40 also throw.
TEST(IndexExport, UnpreparedAndFailingExports) {
    Index index = built(40, 3, 11);
    const SearchGraph g = index.export_search_graph();
    EXPECT_EQ(g.row_offsets, std::vector<std::int32_t>(41, 0));
    EXPECT_EQ(index.export_search_tree()->leaf_indices, index.search_trees[0].leaf_indices);
    index.search_trees[0].leaf_indices[0] = 40;
    try {
        (void)index.export_search_tree();
        ADD_FAILURE();
    } catch (const InternalFailure& e) {
        EXPECT_EQ(std::string(e.what()), "index out of bounds: the len is 40 but the index is 40");
    }
    index.search_trees[0].leaf_indices[0] = -1;
    EXPECT_THROW((void)index.export_search_tree(), InternalFailure);
    index.layout_order[0] = 40;
    EXPECT_THROW((void)index.export_search_graph(), InternalFailure);
}

}  // namespace
}  // namespace quelm
