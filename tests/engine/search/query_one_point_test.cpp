// Queries of one point and of batch rows: result order, layout mapping, correction of
// found entries only, padding, seeds per row, and agreement with the metrics.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/internal_failure.hpp"
#include "distance/distance_constants.hpp"
#include "distance/metric_distance.hpp"
#include "search/query_one_point.hpp"
#include "search_fixture.hpp"

namespace quelm {
namespace {

using test::Adjacency;
using test::DataKind;

constexpr float INF = std::numeric_limits<float>::infinity();
const float NaN = std::numeric_limits<float>::quiet_NaN();

// Builds Neighbor entries in the order given, so each test controls the input order that the
// stable sort must keep.
std::vector<Neighbor> entries(std::initializer_list<std::pair<float, std::uint32_t>> list) {
    std::vector<Neighbor> out;
    for (auto [d, id] : list) out.push_back(Neighbor{d, id});
    return out;
}

TEST(ResultOrder, StableOnDistanceAloneWithNaNLast) {
    const auto sorted = sort_and_split_results(
        entries({{NaN, 0}, {2.0f, 1}, {INF, 2}, {0.0f, 3}, {-0.0f, 4}, {NaN, 5}, {2.0f, 6}, {-1.0f, 7}, {0.0f, 8}}));
    // -1 comes first; 0.0, -0.0 and 0.0 compare equal, so ids 3, 4 and 8 keep their input order;
    // then come 2.0 (ids 1, 6), infinity (id 2), and the NaNs 0 and 5 last in input order.
    EXPECT_EQ(sorted.ids, (std::vector<std::uint32_t>{7, 3, 4, 8, 1, 6, 2, 0, 5}));
    ASSERT_EQ(sorted.distances.size(), 9u);
    EXPECT_EQ(sorted.distances[0], -1.0f);
    EXPECT_TRUE(std::isnan(sorted.distances[8]));
    // Ties keep the handed order even against the id order.
    EXPECT_EQ(sort_result_ids(entries({{1.0f, 9}, {1.0f, 2}, {0.5f, 4}})), (std::vector<std::uint32_t>{4, 9, 2}));
    // The long-list path sorts the same way.
    std::vector<Neighbor> many;
    // Every seventh entry (i = 0, 7, …) is NaN and the others take i % 5; ids run down from 199,
    // so id order disagrees with input order.
    for (std::uint32_t i = 0; i < 200; ++i) many.push_back(Neighbor{(i % 7 == 0) ? NaN : float(i % 5), 199 - i});
    // sort_result_ids gets a copy, which leaves many intact for building the expectation.
    const auto ids = sort_result_ids(std::vector<Neighbor>(many));
    std::vector<std::uint32_t> want;
    // A stable sort done by hand: each distance from 0 to 4 in turn, entries in input order, then
    // every NaN; NaN fails every ==, so none of them lands in the first loops.
    for (float d : {0.0f, 1.0f, 2.0f, 3.0f, 4.0f})
        for (const Neighbor& e : many)
            if (e.distance == d) want.push_back(e.id);
    for (const Neighbor& e : many)
        if (std::isnan(e.distance)) want.push_back(e.id);
    EXPECT_EQ(ids, want);
}

TEST(QueryOnePoint, OrdersMapsCorrectsAndPads) {
    // Three points (layout position p holds original row layout[p]), full graph, k = 5.
    const std::vector<float> data = {3.0f, 1.0f, 2.0f};
    const Adjacency adj = {{1, 2}, {0, 2}, {0, 1}};
    // One-dimensional points 3, 1 and 2 under the Sqrt correction: the squared distances 9, 1 and
    // 4 to query 0 are reported as 3, 1 and 2.
    Index index = test::make_index(data, 1, adj, {}, 1, 42, 0.0f, DistanceCorrection::Sqrt);
    // Position p is reported as layout_order[p], so position 1 (distance 1) comes back as id 20.
    index.layout_order = {10, 20, 30};
    QueryWorkspace ws(3, 5);
    const QueryResult r = query_one_point<SqeuclideanKernel>(index, std::vector<float>{0.0f}, 0, 5, 0.1f, ws);
    // Only three points exist, so the last two of the five slots are padded with id -1 and
    // distance infinity.
    EXPECT_EQ(r.ids, (std::vector<std::int32_t>{20, 30, 10, -1, -1}));
    EXPECT_EQ(r.distances, (std::vector<float>{1.0f, 2.0f, 3.0f, INF, INF}));

    // k = 0: both arrays empty.
    const QueryResult none = query_one_point<SqeuclideanKernel>(index, std::vector<float>{0.0f}, 0, 0, 0.1f, ws);
    EXPECT_TRUE(none.ids.empty());
    EXPECT_TRUE(none.distances.empty());
}

TEST(QueryOnePoint, FillEntriesAreNeverCorrected) {
    // The one point has a negative dot with the query: internal FLT_MAX.
    struct Case {
        DistanceCorrection correction;
        // The distance the test expects to be reported for the one point under that correction.
        float found;
    };
    for (const Case& c : {Case{DistanceCorrection::ReciprocalDot, 0.0f}, Case{DistanceCorrection::LogSimilarity, 1.0f}}) {
        // One point (-1, 0) with an empty adjacency row; the query (1, 0) has a dot of -1 with it.
        const Index index = test::make_index({-1.0f, 0.0f}, 2, Adjacency(1), {}, 1, 42, 0.0f, c.correction);
        QueryWorkspace ws(1, 3);
        const QueryResult r = c.correction == DistanceCorrection::ReciprocalDot
                                  ? query_one_point<InnerProductKernel>(index, std::vector<float>{1, 0}, 0, 3, 0, ws)
                                  : query_one_point<DotLogKernel>(index, std::vector<float>{1, 0}, 0, 3, 0, ws);
        EXPECT_EQ(r.ids, (std::vector<std::int32_t>{0, -1, -1}));
        // The found point is reported as c.found while both fill entries stay at infinity,
        // untouched by the correction.
        EXPECT_EQ(r.distances, (std::vector<float>{c.found, INF, INF}));
    }
    // The angular kernel, under the default None correction, is checked for ids only.
    const Index angular = test::make_index({-1.0f, 0.0f}, 2, Adjacency(1));
    QueryWorkspace ws(1, 2);
    const QueryResult r = query_one_point<TrueAngularKernel>(angular, std::vector<float>{1, 0}, 0, 2, 0, ws);
    EXPECT_EQ(r.ids, (std::vector<std::int32_t>{0, -1}));
}

TEST(QueryOnePoint, IndexWithoutPointsAnswersMissingEntries) {
    // dim 3 with no data gives n_points = 0 and a graph with no vertices.
    const Index empty = test::make_index({}, 3, Adjacency{});
    QueryWorkspace ws(0, 4);
    const QueryResult r = query_one_point<SqeuclideanKernel>(empty, std::vector<float>{1, 2, 3}, 0, 4, 0.1f, ws);
    // Every slot is a missing entry: id -1 and distance infinity.
    EXPECT_EQ(r.ids, std::vector<std::int32_t>(4, -1));
    EXPECT_EQ(r.distances, std::vector<float>(4, INF));
    // batch_query_row takes (queries, index, k, epsilon, row, workspace); with k = 0 it answers
    // nothing.
    EXPECT_TRUE(batch_query_row<SqeuclideanKernel>(std::vector<float>{1, 2, 3}, empty, 0, 0.1f, 0, ws).ids.empty());
    // An impossible k fails before anything is allocated.
    try {
        // k = 2^62 must fail with exactly "capacity overflow" rather than sizing any results.
        query_one_point<SqeuclideanKernel>(empty, std::vector<float>{1, 2, 3}, 0, std::uint64_t{1} << 62, 0.1f, ws);
        FAIL();
    } catch (const InternalFailure& e) {
        EXPECT_STREQ(e.what(), "capacity overflow");
    }
}

TEST(QueryOnePoint, RowsSeedTheirOwnGeneratorsAndBatchRowsMatch) {
    // An infinite floor keeps only tree seeds and random picks, so the answer shows the
    // generator's stream.
    const std::size_t n = 200, dim = 4;
    const auto data = test::make_data(n, dim, 1, DataKind::Gaussian);
    // The seed is all ones and the floor is infinite; the graph has up to 8 random out-links per
    // vertex.
    Index index = test::make_index(data, dim, test::random_adjacency(n, 8, 2), {}, 1, ~std::uint64_t{0}, INF);
    const auto queries = test::make_data(3, dim, 2, DataKind::Gaussian);
    QueryWorkspace ws(n, 6);
    const std::span<const float> row1(queries.data() + dim, dim);
    const QueryResult wrapped = query_one_point<SqeuclideanKernel>(index, row1, 1, 6, 0.1f, ws);
    index.seed = 0;
    const QueryResult zero = query_one_point<SqeuclideanKernel>(index, row1, 0, 6, 0.1f, ws);
    // Row 1 under seed ~0 must answer as row 0 under seed 0, which is what a wrapping sum of seed
    // and row gives (~0 + 1 = 0 modulo 2^64).
    EXPECT_EQ(wrapped.ids, zero.ids);
    // Row 1 under seed 0 must differ, so the row number does reach the generator.
    EXPECT_NE(query_one_point<SqeuclideanKernel>(index, row1, 1, 6, 0.1f, ws).ids, zero.ids);

    index.distance_floor = 0.0f;
    // A zero floor and an exact, symmetric 6-NN graph let the walk accept neighbours, so results
    // no longer come from seeds alone.
    index.search_graph = test::make_graph(test::knn_adjacency<SqeuclideanKernel>(data, n, dim, 6));
    // Batch rows share one workspace, sized for another k at first, as a pool thread's
    // rows do; each still answers as the row searched on its own.
    QueryWorkspace shared(n, 2);
    for (std::uint64_t r = 0; r < 3; ++r) {
        const std::span<const float> q(queries.data() + r * dim, dim);
        // direct uses ws, sized for k = 6; row uses shared, sized for k = 2.
        const QueryResult direct = query_one_point<SqeuclideanKernel>(index, q, r, 6, 0.1f, ws);
        const QueryResult row = batch_query_row<SqeuclideanKernel>(queries, index, 6, 0.1f, r, shared);
        EXPECT_EQ(direct.ids, row.ids);
        EXPECT_EQ(direct.distances, row.distances);
    }
    try {
        // Row 3 of three queries: its slice [12, 16) runs past the 12 stored values, and the
        // message names both numbers.
        batch_query_row<SqeuclideanKernel>(queries, index, 6, 0.1f, 3, shared);
        FAIL();
    } catch (const InternalFailure& e) {
        EXPECT_STREQ(e.what(), "range end index 16 out of range for slice of length 12");
    }
}

// Found entries report exactly the metric's distance (within rounding of the
// correction), for every kernel.
template <class Kernel>
void check_reported_distances(MetricCode metric, DistanceCorrection correction, DataKind kind) {
    const std::size_t n = 60, dim = 7;
    const auto data = test::make_data(n, dim, 3, kind);
    // 60 points of 7 values on a random graph of up to 10 out-links; with the identity layout a
    // reported id indexes data directly.
    const Index index = test::make_index(data, dim, test::random_adjacency(n, 10, 1), {}, 1, 42, 0.0f, correction);
    QueryWorkspace ws(n, 8);
    for (std::uint32_t q = 0; q < 4; ++q) {
        // Each query has its own seed, 100 + q, apart from the data seed 3.
        const auto query = test::make_data(1, dim, 100 + q, kind);
        const QueryResult r = query_one_point<Kernel>(index, query, q, 8, 0.2f, ws);
        ASSERT_EQ(r.ids.size(), 8u);
        for (std::size_t i = 0; i < 8; ++i) {
            // The test requires all 8 slots to be filled with found points.
            ASSERT_GE(r.ids[i], 0) << int(metric);
            const float want = metric_distance(metric, query.data(), dim, &data[r.ids[i] * dim], dim);
            // The tolerance is 2e-5 absolute plus 2e-4 relative, which leaves room for the float
            // rounding of the corrections.
            EXPECT_NEAR(r.distances[i], want, 2e-5f + 2e-4f * std::fabs(want)) << "metric " << int(metric);
        }
    }
}

TEST(QueryOnePoint, ReportedDistancesAreTheMetricsForEveryKernel) {
    using C = DistanceCorrection;
    // Each call pairs a kernel with the metric code that metric_distance takes, the correction
    // mapping its internal value to that metric, and the data kind used for it. Code 0 takes the
    // squared-euclidean kernel through Sqrt and code 2 takes it uncorrected. CosineLog and
    // CosineDirect both answer for code 7, under different corrections.
    check_reported_distances<SqeuclideanKernel>(0, C::Sqrt, DataKind::Gaussian);
    check_reported_distances<SqeuclideanKernel>(2, C::None, DataKind::Gaussian);
    check_reported_distances<ManhattanKernel>(3, C::None, DataKind::Gaussian);
    check_reported_distances<ChebyshevKernel>(4, C::None, DataKind::Gaussian);
    check_reported_distances<CanberraKernel>(5, C::None, DataKind::Gaussian);
    check_reported_distances<BraycurtisKernel>(6, C::None, DataKind::Positive);
    check_reported_distances<CosineLogKernel>(7, C::LogSimilarity, DataKind::Positive);
    check_reported_distances<DotLogKernel>(9, C::LogSimilarity, DataKind::Unit);
    check_reported_distances<CosineDirectKernel>(7, C::None, DataKind::Unit);
    check_reported_distances<InnerProductKernel>(8, C::ReciprocalDot, DataKind::Positive);
    check_reported_distances<CorrelationKernel>(10, C::None, DataKind::Gaussian);
    check_reported_distances<TrueAngularKernel>(11, C::None, DataKind::Gaussian);
    check_reported_distances<TsssKernel>(12, C::None, DataKind::Gaussian);
    check_reported_distances<HammingKernel>(13, C::None, DataKind::Binary);
    check_reported_distances<JaccardKernel>(14, C::None, DataKind::Binary);
    check_reported_distances<DiceKernel>(15, C::None, DataKind::Binary);
    check_reported_distances<MatchingKernel>(16, C::None, DataKind::Binary);
    check_reported_distances<KulsinskiKernel>(17, C::None, DataKind::Binary);
    check_reported_distances<RogerstanimotoKernel>(18, C::None, DataKind::Binary);
    check_reported_distances<RussellraoKernel>(19, C::None, DataKind::Binary);
    check_reported_distances<SokalsneathKernel>(21, C::None, DataKind::Binary);
    check_reported_distances<YuleKernel>(22, C::None, DataKind::Binary);
    check_reported_distances<HellingerKernel>(23, C::None, DataKind::Positive);
    check_reported_distances<JensenShannonKernel>(24, C::None, DataKind::Positive);
    check_reported_distances<SymmetricKlKernel>(25, C::None, DataKind::Positive);
}

// Recall@10 against brute force on an exact k-NN graph (made symmetric), no trees.
template <class Kernel>
std::vector<double> recall_at_10(DataKind kind, DistanceCorrection correction) {
    const std::size_t n = 1500, dim = 12, n_queries = 40, k = 10;
    // Held-out rows serve as queries. (No trees seed this search, so the data is one
    // blob: random starts must be able to reach every region.)
    auto data = test::make_data(n + n_queries, dim, 21, DataKind::Gaussian);
    // 1500 points and 40 held-out query rows are drawn together from seed 21, then split.
    std::vector<float> queries(data.begin() + n * dim, data.end());
    data.resize(n * dim);
    // make_data was asked for Gaussian, so for Unit the data and the queries are normalised here,
    // after the split.
    if (kind == DataKind::Unit) {
        test::normalise_rows(data, dim);
        test::normalise_rows(queries, dim);
    }
    // An exact 8-NN graph under the same kernel, made symmetric by knn_adjacency, with seed 7 and
    // floor 0.
    const Index index = test::make_index(data, dim, test::knn_adjacency<Kernel>(data, n, dim, 8), {}, 1, 7, 0.0f,
                                         correction);
    std::vector<double> recalls;
    // Recall at epsilon 0, 0.1 and 0.3, in that order, so back() is the widest search.
    for (float eps : {0.0f, 0.1f, 0.3f})
        recalls.push_back(test::brute_force_recall<Kernel>(index, data, queries, dim, k, eps));
    return recalls;
}

TEST(QueryOnePoint, RecallAgainstBruteForceOnAnExactGraph) {
    using C = DistanceCorrection;
    // CosineLog runs on raw Gaussian rows, the dot-based CosineDirect and DotLog on unit rows.
    const std::vector<std::vector<double>> all = {
        recall_at_10<SqeuclideanKernel>(DataKind::Gaussian, C::Sqrt),
        recall_at_10<CosineLogKernel>(DataKind::Gaussian, C::LogSimilarity),
        recall_at_10<CosineDirectKernel>(DataKind::Unit, C::None),
        recall_at_10<DotLogKernel>(DataKind::Unit, C::LogSimilarity),
        recall_at_10<ManhattanKernel>(DataKind::Gaussian, C::None),
    };
    for (std::size_t m = 0; m < all.size(); ++m) {
        // At epsilon 0.3, recall@10 must reach 0.9 for every kernel.
        EXPECT_GE(all[m].back(), 0.9) << m;
        // Recall must not fall as epsilon grows; streaming m names the failing kernel by its
        // position in all.
        for (std::size_t e = 1; e < all[m].size(); ++e) EXPECT_GE(all[m][e], all[m][e - 1]) << m;
    }
}

}  // namespace
}  // namespace quelm
