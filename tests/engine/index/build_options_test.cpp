/*
 * Checks the build defaults and the records that index builds leave behind. It covers the default
 * tables and how nn_descent_config_for fills options, and what empty neighbor slots report under
 * each distance correction. It also checks how the Sqrt correction relates to squared distances,
 * which fields a fresh Index or GraphOnlyIndex carries and how its timers add up. The last tests
 * cover that data of the wrong length fails and that non-finite rows still yield a well-formed
 * graph. Full Index builds are compared with GraphOnlyIndex builds on the same data to show both
 * produce the same neighbor graph.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/internal_failure.hpp"
#include "index/build_defaults.hpp"
#include "index/graph_only_index.hpp"
#include "index/index.hpp"
#include "index/index_test_support.hpp"

namespace quelm {
namespace {

using index_testing::clustered_points;
using namespace test_support;

// Distance that empty slots keep when no correction applies, and the value of distance_floor
// before preparation.
constexpr float INF = std::numeric_limits<float>::infinity();

TEST(BuildDefaults, Table) {
    // The pairs fit five times k held between 60 and 256: 12 gives 60, 13 gives 65, 51 gives 255
    // and 52 gives 256 rather than 260.
    const std::pair<std::uint64_t, std::uint64_t> leaf[] = {{0, 60}, {12, 60}, {13, 65}, {51, 255}, {52, 256}, {1000, 256}};
    for (const auto& [k, v] : leaf) EXPECT_EQ(default_leaf_size(k), v) << k;
    // These fit k capped at 60: 30 stays 30, 100 becomes 60 and 0 stays 0.
    EXPECT_EQ(default_max_candidates(30), 30u);
    EXPECT_EQ(default_max_candidates(100), 60u);
    EXPECT_EQ(default_max_candidates(0), 0u);
    // The pairs fit the larger of 5 and log2(n) rounded up: 32 gives 5, 33 gives 6, 1024 gives 10
    // and 1025 gives 11.
    const std::pair<std::uint64_t, std::uint64_t> iters[] = {{0, 5}, {1, 5}, {32, 5}, {33, 6}, {1000, 10}, {1024, 10}, {1025, 11}};
    for (const auto& [n, v] : iters) EXPECT_EQ(default_n_iters(n), v) << n;
}

TEST(BuildDefaults, ConfigFillsOnlyAbsentOptions) {
    // With n = 1000 and k = 30 the filled values are leaf size 150 (5 × 30), 30 candidates and 10
    // iterations, while delta and verbose pass through as set.
    BuildConfig c = default_build_config({}, 1000, 3, 30);
    c.delta = 0.25f;
    c.verbose = true;
    NNDescentConfig nn = nn_descent_config_for(c);
    EXPECT_EQ(nn.leaf_size, 150u);
    EXPECT_EQ(nn.max_candidates, 30u);
    EXPECT_EQ(nn.n_iters, 10u);
    EXPECT_EQ(nn.max_depth, 200u);
    EXPECT_EQ(nn.delta, 0.25f);
    EXPECT_EQ(nn.verbose, 1);
    // An explicit zero counts as set and is kept rather than replaced by a default.
    c.leaf_size = 0;
    c.max_candidates = 0;
    c.n_iters = 0;
    nn = nn_descent_config_for(c);
    EXPECT_EQ(nn.leaf_size, 0u);
    EXPECT_EQ(nn.max_candidates, 0u);
    EXPECT_EQ(nn.n_iters, 0u);
    // Only metric codes 7 through 12 turn on angular trees.
    for (MetricCode m = 0; m < 30; ++m) {
        c.metric = m;
        EXPECT_EQ(nn_descent_config_for(c).angular_trees, (m >= 7 && m <= 12) ? 1 : 0) << int(m);
    }
}

// Five points and k = 8: four slots of every row stay empty (a row never lists its own point).
template <class Kernel>
std::vector<float> empty_slot_distances(DistanceCorrection correction) {
    Index index = in_pool(1, [&] {
        return Index::build<Kernel>(default_build_config(clustered_points(5, 3, 1), 5, 3, 8), correction);
    });
    GraphOnlyIndex graph = in_pool(1, [&] {
        return GraphOnlyIndex::build<Kernel>(default_build_config(clustered_points(5, 3, 1), 5, 3, 8), correction);
    });
    // The full and the graph-only build must agree on ids and distances for the same data and
    // correction.
    EXPECT_TRUE(same_floats(index.neighbor_distances, graph.neighbor_distances));
    EXPECT_EQ(index.neighbor_indices, graph.neighbor_indices);
    // Uncorrected distances are kept beside the corrected ones only when a correction is applied.
    EXPECT_EQ(index.raw_neighbor_distances.has_value(), correction != DistanceCorrection::None);
    std::vector<float> empty;
    for (std::size_t i = 0; i < index.neighbor_indices.size(); ++i)
        if (index.neighbor_indices[i] < 0) empty.push_back(index.neighbor_distances[i]);
    // Each of the 5 rows has 4 possible neighbors in 8 slots, so 5 × 4 = 20 slots stay empty.
    EXPECT_EQ(empty.size(), 20u);
    return empty;
}

// An empty slot starts at infinity, so it reports that correction applied to infinity: the square
// root keeps infinity, log similarity gives 1 and the reciprocal gives 0.
TEST(IndexBuild, EmptySlotsReportTheCorrectionOfInfinity) {
    for (float d : empty_slot_distances<SqeuclideanKernel>(DistanceCorrection::None)) EXPECT_EQ(d, INF);
    for (float d : empty_slot_distances<SqeuclideanKernel>(DistanceCorrection::Sqrt)) EXPECT_EQ(d, INF);
    for (float d : empty_slot_distances<CosineLogKernel>(DistanceCorrection::LogSimilarity)) EXPECT_EQ(d, 1.0f);
    for (float d : empty_slot_distances<DotLogKernel>(DistanceCorrection::LogSimilarity)) EXPECT_EQ(d, 1.0f);
    for (float d : empty_slot_distances<InnerProductKernel>(DistanceCorrection::ReciprocalDot)) {
        // EXPECT_EQ alone can't tell positive zero from negative zero, so the sign is checked
        // separately.
        EXPECT_EQ(d, 0.0f);
        EXPECT_FALSE(std::signbit(d));
    }
}

TEST(IndexBuild, EuclideanIsTheSquareRootOfSqeuclideanBitForBit) {
    const std::uint64_t n = 300, dim = 7;
    const std::vector<float> points = clustered_points(n, dim, 2);
    Index squared = in_pool(2, [&] {
        return Index::build<SqeuclideanKernel>(default_build_config(points, n, dim), DistanceCorrection::None);
    });
    Index rooted = in_pool(2, [&] {
        return Index::build<SqeuclideanKernel>(default_build_config(points, n, dim), DistanceCorrection::Sqrt);
    });
    EXPECT_FALSE(squared.raw_neighbor_distances.has_value());
    ASSERT_TRUE(rooted.raw_neighbor_distances.has_value());
    // The Sqrt correction changes only distances, so both builds pick the same neighbors, and its
    // kept raw distances equal the uncorrected build's output.
    EXPECT_EQ(squared.neighbor_indices, rooted.neighbor_indices);
    EXPECT_TRUE(same_floats(*rooted.raw_neighbor_distances, squared.neighbor_distances));
    // Comparing bit patterns demands exactly the std::sqrt result in each slot, with no rounding
    // difference allowed.
    for (std::size_t i = 0; i < squared.neighbor_distances.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(rooted.neighbor_distances[i]),
                  std::bit_cast<std::uint32_t>(std::sqrt(squared.neighbor_distances[i])));
    // Rows come sorted, nearest first.
    for (std::uint64_t r = 0; r < n; ++r)
        for (std::uint64_t j = 1; j < squared.n_neighbors; ++j)
            ASSERT_LE(squared.neighbor_distances[r * 10 + j - 1], squared.neighbor_distances[r * 10 + j]);
}

TEST(IndexBuild, FreshIndexRecord) {
    const std::uint64_t n = 120, dim = 4;
    std::vector<float> points = clustered_points(n, dim, 3);
    const std::vector<float> copy = points;
    const float* storage = points.data();
    Index index = in_pool(2, [&] {
        BuildConfig c = default_build_config(std::move(points), n, dim);
        c.n_trees = 3;
        c.n_search_trees = 7;
        c.search_tree_leaf_budget = 5;
        c.seed = 99;
        c.diversify_prob = 0.25f;
        c.pruning_degree_multiplier = 2.0f;
        return Index::build<SqeuclideanKernel>(std::move(c), DistanceCorrection::None);
    });
    // Same address: the moved vector's buffer is taken over, not copied.
    EXPECT_EQ(index.data.data(), storage);  // owned data moves in
    EXPECT_TRUE(same_floats(index.data, copy));
    // Asking for 7 search trees with n_trees set to 3 leaves 3.
    EXPECT_EQ(index.search_trees.size(), 3u);
    EXPECT_EQ(index.search_tree_leaf_budget, 5u);
    EXPECT_EQ(index.seed, 99u);
    EXPECT_EQ(index.diversify_prob, 0.25f);
    EXPECT_EQ(index.pruning_degree_multiplier, 2.0f);
    EXPECT_EQ(index.distance_correction, DistanceCorrection::None);
    // Before prepare the floor is still infinity, the prepared flag is off, the search graph holds
    // only its vertex count and layout order is the identity.
    EXPECT_EQ(index.distance_floor, INF);
    EXPECT_FALSE(index.prepared);
    EXPECT_EQ(index.search_graph.n_vertices, n);
    for (std::uint64_t i = 0; i < n; ++i) EXPECT_EQ(index.layout_order[i], i);
    const BuildStats& s = index.build_stats;
    // No preparation ran, so both of its timers stay at zero.
    EXPECT_EQ(s.search_graph_seconds, 0.0);
    EXPECT_EQ(s.layout_seconds, 0.0);
    // Exact double equality depends on grouping: nn-descent time plus sort time is summed first,
    // then the correction time is added.
    EXPECT_EQ(s.raw_graph_seconds,
              s.distance_correction_seconds + (nn_descent_seconds(s.nn_descent_stats) + s.sort_seconds));
    EXPECT_GE(s.total_seconds, s.raw_graph_seconds * 0.5);

    // Borrowed data is copied; the caller's array stays as it was.
    Index borrowed = in_pool(2, [&] {
        BuildConfig c = default_build_config({}, n, dim);
        c.data = std::span<const float>(copy);
        c.n_search_trees = 0;
        return Index::build<SqeuclideanKernel>(std::move(c), DistanceCorrection::None);
    });
    EXPECT_NE(borrowed.data.data(), copy.data());
    EXPECT_TRUE(same_floats(borrowed.data, copy));
    EXPECT_TRUE(borrowed.search_trees.empty());
    // The graph matches the first build although that build changed tree count, seed and search
    // settings.
    EXPECT_EQ(borrowed.neighbor_indices, index.neighbor_indices);
}

TEST(GraphOnlyBuild, RecordAndStatistics) {
    const std::uint64_t n = 200, dim = 5;
    const std::vector<float> points = clustered_points(n, dim, 4);
    for (const TreeBuildStrategy strategy : {TreeBuildStrategy::DepthFirst, TreeBuildStrategy::BreadthFirst}) {
        GraphOnlyIndex g = in_pool(2, [&] {
            BuildConfig c = default_build_config(points, n, dim);
            c.tree_build_strategy = strategy;
            c.tree_batch_width = 2;
            return GraphOnlyIndex::build<CosineLogKernel>(std::move(c), DistanceCorrection::LogSimilarity);
        });
        EXPECT_EQ(g.n_points, n);
        EXPECT_EQ(g.n_neighbors, 10u);
        EXPECT_EQ(g.neighbor_indices.size(), n * 10);
        const BuildStats& s = g.build_stats;
        EXPECT_EQ(s.search_graph_seconds, 0.0);
        EXPECT_EQ(s.layout_seconds, 0.0);
        EXPECT_EQ(s.raw_graph_seconds,
                  (nn_descent_seconds(s.nn_descent_stats) + s.sort_seconds) + s.distance_correction_seconds);
        // Log-similarity corrected cosine distances land in [0, 1].
        for (float d : g.neighbor_distances) EXPECT_TRUE(d >= 0.0f && d <= 1.0f);
    }
    GraphOnlyIndex none = in_pool(1, [] {
        // Zero points still build: both arrays are empty while n_neighbors keeps the default of
        // 10.
        return GraphOnlyIndex::build<SqeuclideanKernel>(default_build_config({}, 0, 5), DistanceCorrection::Sqrt);
    });
    EXPECT_TRUE(none.neighbor_indices.empty() && none.neighbor_distances.empty());
    EXPECT_EQ(none.n_neighbors, 10u);
}

TEST(IndexBuild, DataLengthMustMatchTheShape) {
    EXPECT_THROW(in_pool(1, [] {
                     // 11 and 13 values against a 4 × 3 = 12 shape both fail, one short and one
                     // long.
                     return Index::build<SqeuclideanKernel>(default_build_config(std::vector<float>(11), 4, 3),
                                                            DistanceCorrection::None);
                 }),
                 InternalFailure);
    EXPECT_THROW(in_pool(1, [] {
                     return GraphOnlyIndex::build<SqeuclideanKernel>(default_build_config(std::vector<float>(13), 4, 3),
                                                                     DistanceCorrection::None);
                 }),
                 InternalFailure);
}

// Rows of NaN and infinities go through build, preparation and export without a read
// out of bounds (the sanitizer build checks) and leave a well-formed graph.
template <class Kernel>
void build_with_non_finite_rows(DistanceCorrection correction, float p) {
    const std::uint64_t n = 150, dim = 6;
    std::vector<float> points = clustered_points(n, dim, 5);
    // Row 3 becomes all NaN and rows 10 and 11 all +inf and -inf; row 20 gets a single NaN
    // coordinate below.
    for (std::uint64_t d = 0; d < dim; ++d) {
        points[3 * dim + d] = std::numeric_limits<float>::quiet_NaN();
        points[10 * dim + d] = INF;
        points[11 * dim + d] = -INF;
    }
    points[20 * dim + 2] = std::numeric_limits<float>::quiet_NaN();
    Index index = in_pool(2, [&] {
        BuildConfig c = default_build_config(std::move(points), n, dim);
        // The diversify probability varies per call too, down to NaN in the Chebyshev case.
        c.diversify_prob = p;
        return Index::build<Kernel>(std::move(c), correction);
    });
    in_pool(2, [&] { index.prepare<Kernel>(); });
    const SearchGraph g = index.export_search_graph();
    ASSERT_EQ(g.row_offsets.size(), n + 1);
    // Every exported neighbor id must still name one of the n points.
    for (const std::int32_t id : g.neighbors) ASSERT_TRUE(id >= 0 && static_cast<std::uint64_t>(id) < n);
}

TEST(IndexBuild, NonFiniteRowsRunClean) {
    build_with_non_finite_rows<SqeuclideanKernel>(DistanceCorrection::Sqrt, 1.0f);
    build_with_non_finite_rows<DotLogKernel>(DistanceCorrection::LogSimilarity, 0.5f);
    build_with_non_finite_rows<CosineDirectKernel>(DistanceCorrection::None, 0.0f);
    build_with_non_finite_rows<ChebyshevKernel>(DistanceCorrection::None, std::numeric_limits<float>::quiet_NaN());
}

}  // namespace
}  // namespace quelm
