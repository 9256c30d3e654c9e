/*
 * Tests of the build dispatch: the default tree count, searchable and graph-only builds across
 * metric codes, request checks, seed defaults, pooled runs and row normalisation. Helpers build
 * seeded point sets and requests of N points with DIM values and K neighbours. A further helper
 * compares neighbour arrays, treating distances as raw bytes. Equality of two builds therefore
 * means identical ids and identical float bit patterns, which is how the tests state that two
 * metric codes share one kernel.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "backend/build_runners.hpp"
#include "backend/graph_only_build.hpp"
#include "backend/normalize_rows.hpp"
#include "backend/searchable_build.hpp"
#include "core/internal_failure.hpp"
#include "core/seeded_generator.hpp"
#include "core/worker_pool.hpp"
#include "test_support/failure_text.hpp"

namespace quelm {
namespace {

constexpr std::uint64_t N = 180;
constexpr std::uint64_t DIM = 6;
constexpr std::uint64_t K = 7;

// Each value takes the top 24 bits of a 64-bit draw and scales them by 2^-24 into [0, 1), then
// maps the result onto [low, 1); with low = -1, a draw of 0.5 gives 0.
std::vector<float> points(std::uint64_t n, std::uint64_t dim, std::uint64_t seed, float low = -1.0f) {
    SeededGenerator g = seed_generator_from_u64(seed);
    std::vector<float> v(n * dim);
    for (auto& x : v) x = low + (1.0f - low) * (static_cast<float>(g.next_u64() >> 40) * 0x1p-24f);
    return v;
}

// Takes the data by value and moves it into the request.
BuildRequest searchable_request(MetricCode metric, std::vector<float> data, std::uint64_t n = N) {
    BuildRequest r;
    r.data = std::move(data);
    r.n_points = n;
    r.dim = DIM;
    r.metric = metric;
    r.n_neighbors = K;
    return r;
}

GraphOnlyBuildRequest graph_only_request(MetricCode metric, const std::vector<float>& data, std::uint64_t n = N) {
    GraphOnlyBuildRequest r;
    r.data = data;
    r.n_points = n;
    r.dim = DIM;
    r.metric = metric;
    r.n_neighbors = K;
    return r;
}

// Distances are compared with memcmp, so 0.0 and -0.0 differ, while two NaNs with the same bits
// count as equal.
bool same_arrays(const NeighborArrays& a, const NeighborArrays& b) {
    return a.ids == b.ids && a.distances.size() == b.distances.size() &&
           std::memcmp(a.distances.data(), b.distances.data(), a.distances.size() * sizeof(float)) == 0;
}

using test_support::failure_text;

// The cases sit on both sides of each step of twice log10(n), rounded: 2·log10(56) ≈ 3.496 gives 3
// and 2·log10(57) ≈ 3.512 gives 4. Results stay within 3..12, from n = 0 up to the u64 maximum.
TEST(DefaultTreeCount, FollowsTwiceTheDecimalLogarithm) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 3},       {1, 3},       {56, 3},       {57, 4},       {177, 4},        {178, 5},
        {562, 5},     {563, 6},     {1779, 7},     {5624, 8},     {17783, 9},      {56235, 10},
        {177828, 11}, {562341, 11}, {562342, 12},  {1000000000000ULL, 12}, {~0ULL, 12}};
    for (const auto& [n, trees] : cases) EXPECT_EQ(default_n_trees(n), trees) << n;
}

TEST(SearchableBuild, ArmsThatShareAKernelBuildTheSameGraph) {
    const auto data = points(N, DIM, 1);
    const auto graph_of = [&](MetricCode metric) {
        return build_searchable_index(searchable_request(metric, data), 42)->neighbor_graph();
    };
    // Codes 0 and 1 must give identical graphs, and code 2 must give the same ids with distances
    // whose square roots equal code 0's exactly.
    const NeighborArrays euclidean = graph_of(0);
    EXPECT_TRUE(same_arrays(euclidean, graph_of(1)));
    const NeighborArrays squared = graph_of(2);
    EXPECT_EQ(euclidean.ids, squared.ids);
    for (std::size_t i = 0; i < squared.distances.size(); ++i)
        ASSERT_EQ(euclidean.distances[i], std::sqrt(squared.distances[i]));
    EXPECT_TRUE(same_arrays(graph_of(18), graph_of(20)));
    // metric dot and normalised cosine in mode "log" are one kernel and one tree rule
    BuildRequest cosine = searchable_request(7, data);
    cosine.cosine_normalized = true;
    EXPECT_TRUE(same_arrays(build_searchable_index(std::move(cosine), 42)->neighbor_graph(), graph_of(9)));
}

TEST(SearchableBuild, CosineWithoutNormalisationIgnoresTheModeFlags) {
    const auto data = points(N, DIM, 2);
    const NeighborArrays plain = build_searchable_index(searchable_request(7, data), 5)->neighbor_graph();
    // Without cosine_normalized, use_cosine_direct and int8 quantisation change neither the
    // preparation state nor the graph.
    BuildRequest flagged = searchable_request(7, data);
    flagged.use_cosine_direct = true;
    flagged.quantization = QuantizationKind::Int8;
    auto backend = build_searchable_index(std::move(flagged), 5);
    EXPECT_FALSE(backend->is_prepared());
    EXPECT_TRUE(same_arrays(backend->neighbor_graph(), plain));
}

TEST(SearchableBuild, QuantizedCosineComesPreparedOthersDoNot) {
    auto data = points(N, DIM, 3);
    normalize_rows(data, DIM);
    BuildRequest quantized = searchable_request(7, data);
    quantized.cosine_normalized = true;
    quantized.use_cosine_direct = true;
    quantized.quantization = QuantizationKind::Sq8p;
    auto encoded = build_searchable_index(std::move(quantized), 42);
    // Only this combination comes back already prepared, with search-graph or layout time recorded
    // at build.
    EXPECT_TRUE(encoded->is_prepared());
    EXPECT_GT(encoded->build_stats().search_graph_seconds + encoded->build_stats().layout_seconds, 0.0);
    auto plain = build_searchable_index(searchable_request(0, data), 42);
    EXPECT_FALSE(plain->is_prepared());
    EXPECT_EQ(plain->build_stats().search_graph_seconds, 0.0);
    EXPECT_EQ(plain->build_stats().layout_seconds, 0.0);
}

TEST(Builds, EmptySlotsReportTheArmsCorrectionOfInfinity) {
    const float inf = std::numeric_limits<float>::infinity();
    // With 3 points and K = 7, slots 2..6 of each row stay unfilled. Both build kinds must mark
    // those slots with id -1 and with the empty distance this table gives for the code.
    const std::pair<MetricCode, float> arms[] = {{0, inf}, {2, inf}, {3, inf}, {7, 1.0f}, {9, 1.0f}, {8, 0.0f}};
    const auto data = points(3, DIM, 4, 0.1f);
    for (const auto& [metric, empty] : arms) {
        BuildRequest searchable = searchable_request(metric, data, 3);
        const NeighborArrays full = build_searchable_index(std::move(searchable), 42)->neighbor_graph();
        const NeighborArrays only = build_graph_only_index(graph_only_request(metric, data, 3), 42)->neighbor_graph();
        for (const NeighborArrays* g : {&full, &only}) {
            for (std::uint64_t row = 0; row < 3; ++row) {
                for (std::uint64_t slot = 2; slot < K; ++slot) {
                    EXPECT_EQ(g->ids[row * K + slot], -1);
                    EXPECT_EQ(g->distances[row * K + slot], empty) << int(metric);
                }
            }
        }
    }
}

TEST(GraphOnlyBuild, BatchWidthRuleAndItsIgnoredCases) {
    const auto data = points(N, DIM, 5);
    // Widths 0 and 9, just outside 1..8, are refused with the same message; the ends 1 and 8 build
    // a full N x K graph.
    for (std::uint64_t width : {0, 9}) {
        GraphOnlyBuildRequest r = graph_only_request(0, data);
        r.tree_batch_width = width;
        EXPECT_EQ(failure_text([&] { build_graph_only_index(r, 42); }), "tree batch width must be in 1..=8");
    }
    for (std::uint64_t width : {1, 8}) {
        GraphOnlyBuildRequest r = graph_only_request(0, data);
        r.tree_batch_width = width;
        EXPECT_EQ(build_graph_only_index(r, 42)->neighbor_graph().ids.size(), N * K);
    }
    // The depth-first strategy does not check the width: width 0 there builds the same graph as
    // the default width.
    GraphOnlyBuildRequest depth = graph_only_request(0, data);
    depth.tree_build_strategy = TreeBuildStrategy::DepthFirst;
    const NeighborArrays reference = build_graph_only_index(depth, 42)->neighbor_graph();
    depth.tree_batch_width = 0;
    EXPECT_TRUE(same_arrays(build_graph_only_index(depth, 42)->neighbor_graph(), reference));
}

TEST(GraphOnlyBuild, ArmsThatShareAKernelBuildTheSameGraph) {
    const auto data = points(N, DIM, 6, 0.0f);
    const auto graph_of = [&](MetricCode metric) {
        return build_graph_only_index(graph_only_request(metric, data), 9)->neighbor_graph();
    };
    // Graph-only builds repeat the kernel-sharing pairs of the searchable test; their backend has
    // search disabled and no search-graph time.
    EXPECT_TRUE(same_arrays(graph_of(0), graph_of(1)));
    EXPECT_TRUE(same_arrays(graph_of(18), graph_of(20)));
    GraphOnlyBuildRequest cosine = graph_only_request(7, data);
    cosine.cosine_normalized = true;
    EXPECT_TRUE(same_arrays(build_graph_only_index(cosine, 9)->neighbor_graph(), graph_of(9)));
    auto backend = build_graph_only_index(graph_only_request(0, data), 9);
    EXPECT_FALSE(backend->search_enabled());
    EXPECT_EQ(backend->build_stats().search_graph_seconds, 0.0);
}

TEST(BuildRunners, AbsentRandomStateIsTheDefaultSeed) {
    const auto data = points(N, DIM, 7);
    BuildRequest absent = searchable_request(0, data);
    BuildRequest given = searchable_request(0, data);
    given.random_state = DEFAULT_RANDOM_STATE;
    // Leaving random_state unset must equal passing DEFAULT_RANDOM_STATE.
    EXPECT_TRUE(same_arrays(run_searchable_build_in_pool(nullptr, std::move(absent))->neighbor_graph(),
                            run_searchable_build_in_pool(nullptr, std::move(given))->neighbor_graph()));
    GraphOnlyBuildRequest other = graph_only_request(0, data);
    other.random_state = 43;
    const NeighborArrays with_default =
        run_graph_only_build_in_pool(nullptr, graph_only_request(0, data), data)->neighbor_graph();
    // The graph-only default also matches seed 42 passed directly, and seed 43 must change the
    // graph, so the seed is really used.
    EXPECT_TRUE(same_arrays(with_default, build_graph_only_index(graph_only_request(0, data), 42)->neighbor_graph()));
    EXPECT_FALSE(same_arrays(with_default, run_graph_only_build_in_pool(nullptr, other, data)->neighbor_graph()));
}

TEST(BuildRunners, APooledBuildRepeatsForItsThreadCountAndSeesIt) {
    const auto data = points(600, DIM, 8);
    for (int threads : {1, 3}) {
        WorkerPool pool(threads);
        const auto build = [&] {
            return run_searchable_build_in_pool(&pool, searchable_request(0, data, 600))->neighbor_graph();
        };
        // For a fixed thread count, a pooled build repeats exactly and equals the same build run
        // by hand inside that pool.
        EXPECT_TRUE(same_arrays(build(), build()));
        // the same build run inside the pool by hand
        const NeighborArrays by_hand =
            pool.execute([&] { return build_searchable_index(searchable_request(0, data, 600), 42)->neighbor_graph(); });
        EXPECT_TRUE(same_arrays(build(), by_hand));
        GraphOnlyBuildRequest r = graph_only_request(0, data, 600);
        EXPECT_TRUE(same_arrays(run_graph_only_build_copied_in_pool(&pool, r, data)->neighbor_graph(),
                                pool.execute([&] { return build_graph_only_index(r, 42)->neighbor_graph(); })));
    }
}

TEST(BuildRunners, AFailingPooledBuildReachesTheCallerAndThePoolStaysUsable) {
    const auto data = points(N, DIM, 9);
    WorkerPool pool(2);
    GraphOnlyBuildRequest bad = graph_only_request(0, data);
    bad.tree_batch_width = 0;
    // The width error thrown inside the pool must reach the caller with its text, and a later
    // build in the same pool must still succeed.
    EXPECT_EQ(failure_text([&] { run_graph_only_build_in_pool(&pool, bad, data); }),
              "tree batch width must be in 1..=8");
    EXPECT_EQ(run_graph_only_build_in_pool(&pool, graph_only_request(0, data), data)->neighbor_graph().ids.size(),
              N * K);
}

TEST(NormalizeRows, ScalesByTheF32NormAndKeepsTinyRows) {
    std::vector<float> v = {3.0f, 4.0f, 0.0f, 0.0f, 1e-7f, 0.0f, NAN, 1.0f};
    normalize_rows(v, 2);
    // Scaling multiplies by the f32 reciprocal of the norm: (3, 4) has norm 5, so the expected
    // value is 3 * (1/5).
    EXPECT_EQ(v[0], 3.0f * (1.0f / 5.0f));
    EXPECT_EQ(v[1], 4.0f * (1.0f / 5.0f));
    EXPECT_EQ(v[2], 0.0f);
    EXPECT_EQ(v[4], 1e-7f);  // squared norm 1e-14 <= 1e-12: unchanged
    // A row holding NaN stays NaN in both places.
    EXPECT_TRUE(std::isnan(v[6]) && std::isnan(v[7]));
    std::vector<float> untouched = {2.0f, 2.0f};
    // With dimension 0 the data is left as it was.
    normalize_rows(untouched, 0);
    EXPECT_EQ(untouched, (std::vector<float>{2.0f, 2.0f}));
}

}  // namespace
}  // namespace quelm
