// The float32 backend over real indexes: batch paths, single queries and exports agree
// with each other and with the engine, whatever the pool and whoever else is querying.
#include "backend/metric_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "backend_stress.hpp"
#include "core/seeded_generator.hpp"
#include "core/worker_pool.hpp"
#include "test_support/index_fixtures.hpp"

namespace quelm::testing {
namespace {

// Points around a few centres.
std::vector<float> clustered(std::uint64_t n, std::uint64_t dim, std::uint64_t seed) {
    // Draws five centres with each coordinate in [-4, 4), then places each point at a randomly
    // chosen centre plus an offset in [-0.5, 0.5) per coordinate; the same seed always gives the
    // same data.
    SeededGenerator g = seed_generator_from_u64(seed);
    // The top 24 bits of a 64-bit draw, scaled by 2^-24, give a float in [0, 1) in which every
    // value is exactly representable.
    auto unit = [&] { return static_cast<float>(g.next_u64() >> 40) * 0x1p-24f; };
    std::vector<float> centres(5 * dim);
    for (auto& c : centres) c = unit() * 8.0f - 4.0f;
    std::vector<float> v(n * dim);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t c = g.next_u64() % 5;
        for (std::uint64_t j = 0; j < dim; ++j) v[i * dim + j] = centres[c * dim + j] + (unit() - 0.5f);
    }
    return v;
}

constexpr std::uint64_t N = 400;
constexpr std::uint64_t DIM = 8;

BuildConfig config(std::uint64_t n_search_trees = 1, std::uint64_t n = N) {
    // Data comes from seed 7, which the distance check below regenerates to recompute a distance
    // by hand.
    BuildConfig c = test_support::default_build_config(clustered(n, DIM, 7), n, DIM, 8);
    c.n_trees = 3;
    c.n_search_trees = n_search_trees;
    return c;
}

Index euclidean_index(std::uint64_t n_search_trees = 1) {
    // The Sqrt correction makes reported distances euclidean rather than squared.
    return Index::build<SqeuclideanKernel>(config(n_search_trees), DistanceCorrection::Sqrt);
}

std::unique_ptr<IndexBackend> euclidean_backend(std::uint64_t n_search_trees = 1) {
    return wrap_metric_index<SqeuclideanKernel>(euclidean_index(n_search_trees));
}

std::vector<float> queries(std::uint64_t rows, std::uint64_t seed = 11) { return clustered(rows, DIM, seed); }

using test_support::same_floats;

TEST(MetricIndex, BatchPathsAndSingleQueriesAgree) {
    auto backend = euclidean_backend();
    const auto q = queries(50);
    // A 4-row and a 50-row batch are meant to take the two batch paths; the first 40 entries, 4
    // rows times k 10, must match.
    const auto small = backend->query(q, 4, 10, 0.1f);
    const auto large = backend->query(q, 50, 10, 0.1f);
    ASSERT_EQ(small.ids.size(), 40u);
    ASSERT_EQ(large.ids.size(), 500u);
    EXPECT_TRUE(std::equal(small.ids.begin(), small.ids.end(), large.ids.begin()));
    EXPECT_TRUE(same_floats(small.distances, std::vector<float>(large.distances.begin(), large.distances.begin() + 40)));

    // row0 views the first DIM floats of q, which is the same query as batch row 0.
    const std::span<const float> row0(q.data(), DIM);
    const auto one = backend->query_one(row0, 10, 0.1f);
    EXPECT_EQ(one.ids, std::vector<std::int32_t>(large.ids.begin(), large.ids.begin() + 10));
    EXPECT_TRUE(same_floats(one.distances, std::vector<float>(large.distances.begin(), large.distances.begin() + 10)));
    EXPECT_EQ(backend->query_one_indices(row0, 10, 0.1f), one.ids);

    // Found ids are distinct rows; distances are euclidean (corrected) and ascending.
    for (std::uint64_t r = 0; r < 50; ++r) {
        std::vector<std::int32_t> ids(large.ids.begin() + r * 10, large.ids.begin() + r * 10 + 10);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
        EXPECT_TRUE(std::is_sorted(large.distances.begin() + r * 10, large.distances.begin() + r * 10 + 10));
        EXPECT_GE(ids.front(), 0);
        EXPECT_LT(ids.back(), static_cast<std::int32_t>(N));
    }
    // Recomputes the squared distance to the nearest id in double from the regenerated data and
    // compares its square root within 1e-4.
    const std::uint64_t id = static_cast<std::uint64_t>(one.ids[0]);
    const auto data = clustered(N, DIM, 7);
    double sq = 0;
    for (std::uint64_t j = 0; j < DIM; ++j) sq += double(q[j] - data[id * DIM + j]) * double(q[j] - data[id * DIM + j]);
    EXPECT_NEAR(one.distances[0], std::sqrt(sq), 1e-4);
}

TEST(MetricIndex, LazyPreparationAnswersLikeAnExplicitOne) {
    const auto q = queries(6);
    auto lazy = euclidean_backend();
    auto eager = euclidean_backend();
    const auto before = lazy->neighbor_graph();
    // Reading the graph and statistics leaves the lazy backend unprepared with no search-graph
    // time.
    EXPECT_EQ(lazy->build_stats().search_graph_seconds, 0.0);
    eager->prepare();
    EXPECT_TRUE(eager->is_prepared());
    const double total = eager->build_stats().total_seconds;
    // A second prepare changes nothing, so total_seconds stays the same.
    eager->prepare();
    EXPECT_EQ(eager->build_stats().total_seconds, total);

    EXPECT_FALSE(lazy->is_prepared());
    const auto a = lazy->query(q, 6, 5, 0.1f);
    EXPECT_TRUE(lazy->is_prepared());
    const auto b = eager->query(q, 6, 5, 0.1f);
    EXPECT_EQ(a.ids, b.ids);
    EXPECT_TRUE(same_floats(a.distances, b.distances));

    // Preparation must not change the neighbour graph read before it.
    const auto after = lazy->neighbor_graph();
    EXPECT_EQ(before.ids, after.ids);
    EXPECT_TRUE(same_floats(before.distances, after.distances));
}

TEST(MetricIndex, BatchAnswersDoNotDependOnPoolsOrConcurrentQueries) {
    auto backend = euclidean_backend();
    const auto q = queries(200, 5);
    // The reference is computed once outside any pool, and every pool size must reproduce it
    // exactly.
    const auto reference = backend->query(q, 200, 6, 0.2f);
    for (int threads : {1, 2, 4}) {
        WorkerPool pool(threads);
        const auto a = pool.execute([&] { return backend->query(q, 200, 6, 0.2f); });
        EXPECT_EQ(a.ids, reference.ids) << threads;
        EXPECT_TRUE(same_floats(a.distances, reference.distances)) << threads;
    }
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> others;
    // While the main thread repeats full batches, thread 0 repeats the single query, and threads 1
    // and 2 query the first 7 or 14 rows and compare them with the first 42 or 84 reference ids
    // (rows times k 6).
    const auto single = backend->query_one(std::span<const float>(q.data(), DIM), 6, 0.2f);
    for (int t = 0; t < 3; ++t)
        others.emplace_back([&, t] {
            while (!stop) {
                if (t == 0) {
                    if (backend->query_one(std::span<const float>(q.data(), DIM), 6, 0.2f).ids != single.ids) ++wrong;
                } else {
                    if (backend->query(q, 7 * t, 6, 0.2f).ids !=
                        std::vector<std::int32_t>(reference.ids.begin(), reference.ids.begin() + 42 * t))
                        ++wrong;
                }
                ++answered;
            }
        });
    for (int repeat = 0; repeat < 5; ++repeat) {
        const auto a = backend->query(q, 200, 6, 0.2f);
        EXPECT_EQ(a.ids, reference.ids);
        EXPECT_TRUE(same_floats(a.distances, reference.distances));
    }
    while (answered < 30) std::this_thread::yield();
    stop = true;
    for (auto& t : others) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Every row of a batch answers exactly as that row searched alone with a workspace of
// its own, whether the pool has one thread (all rows in one workspace), more threads
// than rows, or anything between; each k also resizes the reused workspaces.
TEST(MetricIndex, BatchRowsAnswerAsAloneOnAnyPool) {
    // Built directly with two search trees and prepared explicitly, so unguarded_index can be read
    // for the per-row comparison.
    MetricIndex<SqeuclideanKernel> backend(euclidean_index(2));
    backend.prepare();
    const Index& index = backend.unguarded_index();
    const auto q = queries(120, 21);
    struct Case {
        int threads;
        std::uint64_t rows;
        std::uint64_t k;
        float epsilon;
    };
    // The cases cover one thread, more threads than rows, and several threads for many rows, with
    // k from 1 to 30 and varied epsilon.
    for (const Case c : {Case{1, 120, 7, 0.1f}, Case{1, 5, 30, 0.0f}, Case{16, 5, 7, 0.2f}, Case{16, 9, 1, 0.1f},
                         Case{3, 120, 12, 0.0f}, Case{8, 120, 7, 0.3f}}) {
        SCOPED_TRACE(::testing::Message() << c.threads << " threads, " << c.rows << " rows, k " << c.k);
        WorkerPool pool(c.threads);
        const NeighborArrays batch = pool.execute([&] { return backend.query(q, c.rows, c.k, c.epsilon); });
        ASSERT_EQ(batch.ids.size(), c.rows * c.k);
        std::vector<std::int32_t> alone_ids;
        std::vector<float> alone_distances;
        for (std::uint64_t r = 0; r < c.rows; ++r) {
            // Each row gets a fresh workspace sized for k and passes its row index r, matching the
            // position it has in the batch.
            QueryWorkspace fresh(index.n_points, c.k);
            const QueryResult alone = query_one_point<SqeuclideanKernel>(
                index, std::span<const float>(q).subspan(r * DIM, DIM), r, c.k, c.epsilon, fresh);
            alone_ids.insert(alone_ids.end(), alone.ids.begin(), alone.ids.end());
            alone_distances.insert(alone_distances.end(), alone.distances.begin(), alone.distances.end());
        }
        EXPECT_EQ(batch.ids, alone_ids);
        EXPECT_TRUE(same_floats(batch.distances, alone_distances));
    }
}

TEST(MetricIndex, SingleQueriesResizeTheKeptWorkspaceForAnyK) {
    auto backend = euclidean_backend();
    const auto q = queries(1, 3);
    // Fresh backends give the answers expected before any workspace is reused.
    const auto fresh_small = euclidean_backend()->query_one(q, 5, 0.1f);
    const auto fresh_large = euclidean_backend()->query_one(q, 40, 0.1f);
    // Asking for 40 and then 5 from one backend makes its kept workspace grow and then shrink, and
    // the answers must still match the fresh backends.
    EXPECT_EQ(backend->query_one(q, 40, 0.1f).ids, fresh_large.ids);
    EXPECT_EQ(backend->query_one(q, 5, 0.1f).ids, fresh_small.ids);
    EXPECT_EQ(backend->query_one_indices(q, 40, 0.1f), fresh_large.ids);
    EXPECT_TRUE(backend->query_one(q, 0, 0.1f).ids.empty());
    EXPECT_TRUE(backend->query_one_indices(q, 0, 0.1f).empty());

    // More neighbours asked than points exist: found entries, then padding.
    const auto all = backend->query_one(q, N + 5, 0.1f);
    ASSERT_EQ(all.ids.size(), N + 5);
    const auto first_missing = std::find(all.ids.begin(), all.ids.end(), -1) - all.ids.begin();
    // If no -1 appears, find returns the end, 405, and this check fails, so at least five padded
    // slots are required.
    EXPECT_LE(first_missing, static_cast<long>(N));
    for (std::size_t i = first_missing; i < all.ids.size(); ++i) {
        EXPECT_EQ(all.ids[i], -1);
        EXPECT_EQ(all.distances[i], std::numeric_limits<float>::infinity());
    }
    EXPECT_EQ(backend->query_one_indices(q, N + 5, 0.1f), all.ids);
}

TEST(MetricIndex, ExportsAreTheEnginesInOriginalRowIds) {
    Index engine = euclidean_index();
    // The engine is prepared directly with the kernel to give the expected exports.
    engine.prepare<SqeuclideanKernel>();
    const SearchGraph expected_graph = engine.export_search_graph();
    const auto expected_tree = engine.export_search_tree();
    ASSERT_TRUE(expected_tree.has_value());

    auto backend = euclidean_backend();
    // search_graph prepares the backend lazily before exporting.
    const SearchGraph graph = backend->search_graph();
    EXPECT_TRUE(backend->is_prepared());
    EXPECT_EQ(graph.n_vertices, N);
    EXPECT_EQ(graph.row_offsets, expected_graph.row_offsets);
    EXPECT_EQ(graph.neighbors, expected_graph.neighbors);
    ASSERT_EQ(graph.row_offsets.size(), N + 1);
    for (std::uint64_t r = 0; r < N; ++r) {
        // Row r's neighbours lie between row_offsets[r] and row_offsets[r + 1], and each such run
        // must be sorted and in range.
        const auto begin = graph.neighbors.begin() + graph.row_offsets[r];
        const auto end = graph.neighbors.begin() + graph.row_offsets[r + 1];
        EXPECT_TRUE(std::is_sorted(begin, end));
        for (auto it = begin; it != end; ++it) EXPECT_TRUE(*it >= 0 && *it < static_cast<std::int32_t>(N));
    }
    EXPECT_EQ(backend->distance_floor(), engine.distance_floor);

    const auto tree = backend->export_search_tree();
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(tree->leaf_indices, expected_tree->leaf_indices);
    EXPECT_EQ(tree->children, expected_tree->children);
    EXPECT_TRUE(same_floats(tree->hyperplanes, expected_tree->hyperplanes));
    std::vector<std::int32_t> leaves = tree->leaf_indices;
    std::sort(leaves.begin(), leaves.end());
    // After sorting, the leaf indices must be exactly 0 to N - 1, so every row appears once.
    for (std::uint64_t i = 0; i < N; ++i) EXPECT_EQ(leaves[i], static_cast<std::int32_t>(i));

    // With zero search trees there is no tree to export, but the search graph still has N + 1
    // offsets.
    auto treeless = euclidean_backend(0);
    EXPECT_FALSE(treeless->export_search_tree().has_value());
    EXPECT_EQ(treeless->search_graph().row_offsets.size(), N + 1);
}

TEST(MetricIndex, StorageFiguresCountTheDataOnly) {
    auto backend = euclidean_backend();
    // The same figures must hold before and after preparation; is_prepared flips only on the
    // second pass.
    for (int prepared = 0; prepared < 2; ++prepared) {
        const StorageSummary s = backend->storage_summary();
        EXPECT_STREQ(s.encoding, "fp32");
        // 4 bytes times 400 points times 8 dimensions gives 12800 bytes.
        EXPECT_EQ(s.code_bytes, 4 * N * DIM);
        EXPECT_EQ(s.metadata_bytes, 0u);
        EXPECT_EQ(s.retained_fp32_bytes, 0u);
        EXPECT_EQ(s.encode_seconds, 0.0);
        EXPECT_EQ(backend->retained_fp32_tree_topology_bytes(), 0u);
        EXPECT_EQ(backend->released_fp32_data_bytes(), 0u);
        EXPECT_EQ(backend->tree_storage().tree_topology_bytes, 0u);
        EXPECT_EQ(backend->is_prepared(), prepared == 1);
        backend->prepare();
    }
}

TEST(MetricIndex, ConcurrentMixedOperationsInSmallPrivatePools) {
    std::vector<float> q = queries(12, 9);
    auto reference = euclidean_backend();
    const auto expected = single_threaded_answers(*reference, q, 5);
    for (int pool_threads : {1, 2}) {
        auto backend = euclidean_backend();
        stress_backend(*backend, expected, q, 5, pool_threads, 60);
    }
}

// Every kernel's backend: single queries answer like row 0 of a batch, both batch
// paths agree, and an export succeeds. Positive data suits every kernel.
template <class Kernel>
void check_kernel_backend(const char* name) {
    // A 120-point index keeps each kernel's check small.
    BuildConfig c = config(1, 120);
    auto& data = std::get<std::vector<float>>(c.data);
    // abs plus 0.01 makes every value positive, a domain that every kernel accepts.
    for (auto& v : data) v = std::abs(v) + 0.01f;
    auto backend = wrap_metric_index<Kernel>(Index::build<Kernel>(std::move(c), DistanceCorrection::None));
    std::vector<float> q = queries(6, 21);
    for (auto& v : q) v = std::abs(v) + 0.01f;
    const auto small = backend->query(q, 2, 4, 0.1f);
    const auto large = backend->query(q, 6, 4, 0.1f);
    // The first 8 entries are 2 rows times k 4.
    EXPECT_EQ(small.ids, std::vector<std::int32_t>(large.ids.begin(), large.ids.begin() + 8)) << name;
    const auto one = backend->query_one(std::span<const float>(q.data(), DIM), 4, 0.1f);
    EXPECT_EQ(one.ids, std::vector<std::int32_t>(large.ids.begin(), large.ids.begin() + 4)) << name;
    EXPECT_TRUE(same_floats(one.distances, std::vector<float>(large.distances.begin(), large.distances.begin() + 4)))
        << name;
    EXPECT_EQ(backend->query_one_indices(std::span<const float>(q.data(), DIM), 4, 0.1f), one.ids) << name;
    // 120 points give 121 row offsets.
    EXPECT_EQ(backend->search_graph().row_offsets.size(), 121u) << name;
}

TEST(MetricIndex, EveryKernelsBackendAgreesWithItself) {
// QUELM_FOR_EACH_KERNEL expands this macro once per kernel, passing the kernel's name for the
// failure messages.
#define QUELM_CHECK_KERNEL_BACKEND(KERNEL) check_kernel_backend<KERNEL>(#KERNEL);
    QUELM_FOR_EACH_KERNEL(QUELM_CHECK_KERNEL_BACKEND)
#undef QUELM_CHECK_KERNEL_BACKEND
}

TEST(MetricIndex, EmptyIndexPadsEveryAnswer) {
    // The empty index is built by hand, once without search trees and once with one empty tree of
    // matching dimension.
    for (std::uint64_t n_search_trees : {0u, 1u}) {
        Index empty;
        empty.dim = DIM;
        empty.n_neighbors = 8;
        // An edge-free graph over zero vertices.
        empty.search_graph = SearchGraph::edge_free(0);
        empty.search_tree_leaf_budget = 1;
        if (n_search_trees == 1) {
            FlatTree tree;
            tree.dim = DIM;
            empty.search_trees.push_back(std::move(tree));
        }
        auto backend = wrap_metric_index<SqeuclideanKernel>(std::move(empty));
        const auto q = queries(6);
        const auto batch = backend->query(q, 6, 3, 0.1f);
        // 6 rows times k 3 gives 18 padded slots.
        EXPECT_EQ(batch.ids, std::vector<std::int32_t>(18, -1));
        EXPECT_EQ(batch.distances, std::vector<float>(18, std::numeric_limits<float>::infinity()));
        // 2 rows times k 3 gives 6 padded ids.
        EXPECT_EQ(backend->query(q, 2, 3, 0.1f).ids, std::vector<std::int32_t>(6, -1));
        EXPECT_EQ(backend->query_one(std::span<const float>(q.data(), DIM), 3, 0.1f).ids,
                  std::vector<std::int32_t>(3, -1));
        EXPECT_EQ(backend->query_one_indices(std::span<const float>(q.data(), DIM), 2, 0.1f),
                  std::vector<std::int32_t>(2, -1));
        // Zero vertices still leave the single offset 0.
        EXPECT_EQ(backend->search_graph().row_offsets, std::vector<std::int32_t>{0});
        EXPECT_EQ(backend->storage_summary().code_bytes, 0u);
    }
}

}  // namespace
}  // namespace quelm::testing
