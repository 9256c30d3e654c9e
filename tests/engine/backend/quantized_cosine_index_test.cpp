/*
 * Tests the quantized cosine backend that encode_quantized_cosine_index builds over a prepared
 * Index. Its answers are checked against a brute-force cosine scan, along with how candidate and
 * rerank widths choose between quantized and exact distances, and which failures bad widths or
 * released float32 rows raise. One prepared Index over 400 clustered unit rows is built once, and
 * each test clones it. Each test then encodes the clone with a quantization kind, stored widths,
 * optional tree quantization and a choice to keep or release float32 rows. Further tests cover
 * mutex poisoning, batch against single queries, portable against AVX2 kernels, padding, byte
 * figures, concurrency, zero and NaN input, and the CSR export limit.
 */
#include "backend/quantized_cosine_index.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/csr_export_limit.hpp"
#include "backend/query_width_check.hpp"
#include "core/internal_failure.hpp"
#include "core/seeded_generator.hpp"
#include "distance/alternatives.hpp"
#include "distance/cosine.hpp"
#include "distance/cpu_features.hpp"
#include "test_support/index_fixtures.hpp"

namespace quelm {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// N rows of DIM floats form the index, which keeps NEIGHBORS neighbours per row; queries ask for K
// answers, and K equals NEIGHBORS here.
constexpr std::uint64_t N = 400;
constexpr std::uint64_t DIM = 24;
constexpr std::uint64_t NEIGHBORS = 10;
constexpr std::uint64_t K = 10;

// Unit rows around a few directions, so that neighbourhoods are meaningful.
std::vector<float> unit_points(std::uint64_t n, std::uint64_t dim, std::uint64_t seed) {
    // The generator is seeded from a fixed value, so data() and queries() hold the same rows on
    // every run.
    SeededGenerator g = seed_generator_from_u64(seed);
    // Keeps the top 24 bits of a 64-bit draw and scales them by 2^-24, giving a float in [0, 1)
    // that is exactly representable.
    auto unit = [&] { return static_cast<float>(g.next_u64() >> 40) * 0x1p-24f; };
    const std::uint64_t clusters = 8;
    std::vector<float> centres(clusters * dim);
    // Eight centres with coordinates in [-1, 1); each row is a noisy copy of one of them, so rows
    // form clusters.
    for (auto& c : centres) c = unit() * 2.0f - 1.0f;
    std::vector<float> v(n * dim);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t c = g.uniform_index(clusters);
        float s = 0;
        for (std::uint64_t j = 0; j < dim; ++j) {
            // The noise lies in [-0.4, 0.4) per coordinate, and s accumulates the squared norm as
            // the row is written.
            v[i * dim + j] = centres[c * dim + j] + (unit() - 0.5f) * 0.8f;
            s += v[i * dim + j] * v[i * dim + j];
        }
        // The division happens only after s is complete, so every coordinate of the row is divided
        // by the same norm.
        for (std::uint64_t j = 0; j < dim; ++j) v[i * dim + j] /= std::sqrt(s);
    }
    return v;
}

const std::vector<float>& data() {
    // A function-local static is built on first use and shared by every test: 400 rows with seed
    // 7, while queries() holds 40 rows with seed 99.
    static const std::vector<float> points = unit_points(N, DIM, 7);
    return points;
}

const std::vector<float>& queries() {
    static const std::vector<float> q = unit_points(40, DIM, 99);
    return q;
}

// Returns a view of query i without copying it; i must be below 40, the number of query rows.
std::span<const float> query_row(std::uint64_t i) { return std::span<const float>(queries()).subspan(i * DIM, DIM); }

// Starts from the shared test-support defaults; StorageFigures passes 0 search trees to build an
// index with none.
BuildConfig config(std::uint64_t n_search_trees = 1) {
    BuildConfig c = test_support::default_build_config(data(), N, DIM, NEIGHBORS);
    c.n_search_trees = n_search_trees;
    c.metric = 7;
    return c;
}

const Index& prepared_index() {
    // Building happens once; encoded() and the tests clone it, so each encoder consumes its own
    // copy and the shared index stays intact.
    static const Index index = Index::build_and_prepare(config());
    return index;
}

std::unique_ptr<IndexBackend> encoded(QuantizationKind kind, std::uint64_t c = 0, std::uint64_t r = 0,
                                      bool int8_trees = false, bool retain = true) {
    // The arguments pass straight through: c and r become the stored candidate and rerank widths,
    // whose errors later name candidate_width and rerank_width.
    return encode_quantized_cosine_index(prepared_index().clone(), c, r, kind, int8_trees, retain);
}

float exact_distance(std::span<const float> q, std::int32_t id) {
    const float* row = data().data() + static_cast<std::size_t>(id) * DIM;
    // Picks the same dot kernel by CPU feature, so backend distances can be compared bit for bit
    // against this value.
    const float dot = CpuFeatures::has_avx2_fma() ? dot_avx2(q.data(), DIM, row, DIM) : dot_scalar(q.data(), DIM, row, DIM);
    return cosine_direct_value(dot);
}

// Sorts every (distance, id) pair, so ties fall to the smaller id, then keeps the first k ids; k
// must not exceed N.
std::vector<std::int32_t> brute_force(std::span<const float> q, std::uint64_t k) {
    std::vector<std::pair<float, std::int32_t>> all;
    for (std::uint64_t i = 0; i < N; ++i) all.push_back({exact_distance(q, static_cast<std::int32_t>(i)), std::int32_t(i)});
    std::sort(all.begin(), all.end());
    std::vector<std::int32_t> ids;
    for (std::uint64_t i = 0; i < k; ++i) ids.push_back(all[i].second);
    return ids;
}

template <class T>
const T& value_of(const Fallible<T>& f) {
    // On an error, records a non-fatal failure with its message; std::get then throws
    // bad_variant_access, which ends the test.
    if (const PythonError* e = std::get_if<PythonError>(&f)) ADD_FAILURE() << "error: " << e->message;
    return std::get<T>(f);
}

std::string error_of(const Fallible<QueryResult>& f) {
    const PythonError* e = std::get_if<PythonError>(&f);
    // Returns an empty string on success, so comparing against an expected message fails with
    // readable output.
    return e ? e->message : "";
}

// Returns the text of an InternalFailure thrown by body, or an empty string if nothing is thrown;
// other exceptions propagate.
std::string failure_of(auto&& body) {
    try {
        body();
    } catch (const InternalFailure& f) {
        return f.what();
    }
    return "";
}

// StorageFigures indexes its encoding names by static_cast<int>(kind) in this order.
const QuantizationKind ALL_KINDS[] = {QuantizationKind::Int8, QuantizationKind::Sq8u, QuantizationKind::Sq8p};

TEST(QuantizedCosineIndex, RerankRecallAgainstExactCosine) {
    for (QuantizationKind kind : ALL_KINDS) {
        SCOPED_TRACE(static_cast<int>(kind));
        // Stored widths of 64 and 64 make plain query_one rerank 64 candidates with exact
        // distances.
        auto backend = encoded(kind, 64, 64);
        std::uint64_t hits = 0;
        const std::uint64_t n_queries = queries().size() / DIM;
        for (std::uint64_t i = 0; i < n_queries; ++i) {
            const QueryResult r = backend->query_one(query_row(i), K, 0.1f);
            const auto truth = brute_force(query_row(i), K);
            const std::set<std::int32_t> t(truth.begin(), truth.end());
            // Each answer id found among the brute-force top K counts as one hit.
            for (std::int32_t id : r.ids) hits += t.count(id);
            // Reranked answers carry exact distances, in ascending order.
            for (std::uint64_t j = 0; j < K; ++j) {
                // Compares bit patterns, so even a last-bit or signed-zero difference from the
                // exact cosine fails.
                EXPECT_EQ(std::bit_cast<std::uint32_t>(r.distances[j]),
                          std::bit_cast<std::uint32_t>(exact_distance(query_row(i), r.ids[j])));
                if (j > 0) EXPECT_LE(r.distances[j - 1], r.distances[j]);
            }
        }
        // With 40 queries of K = 10 answers, at least 360 of the 400 answers must lie in the true
        // top 10.
        EXPECT_GE(static_cast<double>(hits) / (n_queries * K), 0.9);
    }
}

// Which answers carry exact distances tells whether the widths asked for a rerank.
bool all_exact(std::span<const float> q, const QueryResult& r) {
    // Padding ids of -1 are skipped; the first real row whose distance bits differ from the exact
    // cosine makes the answer not exact.
    for (std::size_t j = 0; j < r.ids.size(); ++j) {
        if (r.ids[j] < 0) continue;
        if (std::bit_cast<std::uint32_t>(r.distances[j]) != std::bit_cast<std::uint32_t>(exact_distance(q, r.ids[j])))
            return false;
    }
    return true;
}

TEST(QuantizedCosineIndex, WidthPolicies) {
    auto kept = encoded(QuantizationKind::Int8);
    // Same encoding as kept, except the float32 rows are released, so any rerank through it must
    // fail.
    auto released = encoded(QuantizationKind::Int8, 0, 0, false, false);
    struct Case {
        std::uint64_t c, r;
        bool rerank;
    };
    // With c = 0, a rerank width up to K (even K - 1, which an explicit c would refuse) gives
    // quantized distances, and K + 1 reranks. With c = 3K, r = K already reranks.
    const std::vector<Case> cases = {
        {0, 0, false}, {0, K - 1, false}, {0, K, false}, {0, K + 1, true},
        {K, 0, false}, {3 * K, 0, false}, {3 * K, K, true}, {3 * K, 3 * K, true},
    };
    const auto q = query_row(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.c) + " " + std::to_string(c.r));
        const QueryResult r = value_of(kept->query_one_indices_quantized(q, K, 0.1f, c.c, c.r));
        // Every case answers K real ids with no -1 padding, whether or not it reranks.
        ASSERT_EQ(r.ids.size(), K);
        EXPECT_EQ(std::count(r.ids.begin(), r.ids.end(), -1), 0);
        if (c.rerank) {
            EXPECT_TRUE(all_exact(q, r));
            // Released rows refuse a rerank with FP32_DATA_RELEASED_MESSAGE rather than falling
            // back to quantized distances.
            EXPECT_EQ(error_of(released->query_one_indices_quantized(q, K, 0.1f, c.c, c.r)),
                      FP32_DATA_RELEASED_MESSAGE);
        } else {
            // Quantized distances, the same whether or not the rows were released.
            EXPECT_FALSE(all_exact(q, r));
            const QueryResult rr = value_of(released->query_one_indices_quantized(q, K, 0.1f, c.c, c.r));
            EXPECT_EQ(rr.ids, r.ids);
        }
    }
    // c = 0 with r = k searches and answers exactly as c = r = 0; c > k without a rerank
    // answers the first k of its c results.
    EXPECT_EQ(value_of(kept->query_one_indices_quantized(q, K, 0.1f, 0, K)).ids,
              value_of(kept->query_one_indices_quantized(q, K, 0.1f, 0, 0)).ids);
    // Asks 3K answers from 3K candidates; the K-answer query with the same candidate width below
    // must return this list's first K ids.
    const QueryResult wide = value_of(kept->query_one_indices_quantized(q, 3 * K, 0.1f, 3 * K, 0));
    const QueryResult first = value_of(kept->query_one_indices_quantized(q, K, 0.1f, 3 * K, 0));
    EXPECT_EQ(first.ids, std::vector<std::int32_t>(wide.ids.begin(), wide.ids.begin() + K));
    // The explicit widths are refused with the width rule's own text.
    EXPECT_EQ(error_of(kept->query_one_indices_quantized(q, K, 0.1f, K - 1, 0)),
              "candidate_width 9 must be at least k (10)");
    // The rerank width 21 exceeds the candidate width 20.
    EXPECT_EQ(error_of(kept->query_one_indices_quantized(q, K, 0.1f, 20, 21)),
              "rerank_width 21 must not exceed candidate_width 20");
    // A rerank width of 5 is neither zero nor at least K.
    EXPECT_EQ(error_of(kept->query_one_indices_quantized(q, K, 0.1f, 20, 5)),
              "rerank_width 5 must be zero or at least k (10)");
    // The batch entry point over 2 queries returns the same refusal as a PythonError value, not a
    // throw.
    auto batch = kept->query_quantized(queries(), 2, K, 0.1f, 20, 5);
    ASSERT_TRUE(std::holds_alternative<PythonError>(batch));
    EXPECT_EQ(std::get<PythonError>(batch).message, "rerank_width 5 must be zero or at least k (10)");
}

TEST(QuantizedCosineIndex, StoredWidthsThatCannotServeKAreRefusedWithoutPoisoning) {
    // Stored widths of 5 and 5 are below K = 10, so queries relying on them throw an
    // InternalFailure instead of returning an error value.
    auto backend = encoded(QuantizationKind::Sq8p, 5, 5);
    const auto q = query_row(0);
    EXPECT_EQ(failure_of([&] { backend->query_one(q, K, 0.1f); }), "candidate_width 5 must be at least k (10)");
    EXPECT_EQ(failure_of([&] { backend->query_one_indices(q, K, 0.1f); }), "candidate_width 5 must be at least k (10)");
    EXPECT_EQ(failure_of([&] { backend->query(queries(), 2, K, 0.1f); }), "candidate_width 5 must be at least k (10)");
    // Still usable: k within the stored widths answers.
    const QueryResult r = backend->query_one(q, 5, 0.1f);
    EXPECT_EQ(r.ids.size(), 5u);
    EXPECT_TRUE(all_exact(q, r));

    // Stored widths of 20 and 10 ask for a rerank, which released rows cannot serve.
    auto released = encoded(QuantizationKind::Int8, 20, 10, false, false);
    EXPECT_EQ(failure_of([&] { released->query_one(q, K, 0.1f); }), FP32_DATA_RELEASED_MESSAGE);
    EXPECT_EQ(failure_of([&] { released->query_one_indices(q, K, 0.1f); }), FP32_DATA_RELEASED_MESSAGE);
    // A stored rerank width of 5 passes for k = 5 but is refused for k = 10.
    auto narrow_rerank = encoded(QuantizationKind::Int8, 20, 5);
    EXPECT_EQ(failure_of([&] { narrow_rerank->query_one(q, K, 0.1f); }), "rerank_width 5 must be zero or at least k (10)");
    // The explicit widths without a rerank still answer, and so does k = 5 on the first.
    EXPECT_EQ(value_of(released->query_one_indices_quantized(q, K, 0.1f, 20, 0)).ids.size(), K);
    EXPECT_EQ(narrow_rerank->query_one(q, 5, 0.1f).ids.size(), 5u);
}

TEST(QuantizedCosineIndex, FailureInsideAQueryPoisonsBothMutexes) {
    auto backend = encoded(QuantizationKind::Int8);
    // The static_cast relies on the backend from encode_quantized_cosine_index being a
    // QuantizedCosineIndex.
    auto& index = static_cast<QuantizedCosineIndex&>(*backend);
    // Calling the internal point query directly with width 5 < K skips the public width check, so
    // the failure is raised inside the locked query.
    EXPECT_EQ(failure_of([&] { index.quantized_query_one_point(query_row(0), K, 0.1f, 5, 0); }),
              "quantized candidate width must be at least k");
    // That failure left the query mutex poisoned, so every later locked query throws this text
    // instead of answering.
    EXPECT_EQ(failure_of([&] { backend->query_one(query_row(0), K, 0.1f); }),
              "quantized query mutex poisoned: PoisonError { .. }");
    // The operations that take no lock still answer.
    EXPECT_EQ(backend->neighbor_graph().ids.size(), N * NEIGHBORS);
}

TEST(QuantizedCosineIndex, BatchRowsEqualSingleQueries) {
    for (QuantizationKind kind : ALL_KINDS) {
        SCOPED_TRACE(static_cast<int>(kind));
        // Quantizes the search trees as well, so the batch path runs over int8 trees.
        auto backend = encoded(kind, 0, 0, true);
        const std::uint64_t n_queries = 6;
        // The same vector at two positions gets the same answer: every row uses the seed.
        std::vector<float> batch(queries().begin(), queries().begin() + n_queries * DIM);
        // Copies row 0 over row 4, so two batch positions hold the same vector and must get
        // identical answers.
        std::copy(batch.begin(), batch.begin() + DIM, batch.begin() + 4 * DIM);
        const NeighborArrays all = backend->query(batch, n_queries, K, 0.1f);
        ASSERT_EQ(all.ids.size(), n_queries * K);
        for (std::uint64_t i = 0; i < n_queries; ++i) {
            const QueryResult one = backend->query_one(std::span<const float>(batch).subspan(i * DIM, DIM), K, 0.1f);
            EXPECT_EQ(std::vector<std::int32_t>(all.ids.begin() + i * K, all.ids.begin() + (i + 1) * K), one.ids);
            // Distances are compared as exact float vectors, not within a tolerance.
            EXPECT_EQ(std::vector<float>(all.distances.begin() + i * K, all.distances.begin() + (i + 1) * K),
                      one.distances);
        }
        // Explicit widths of 30 and 20 rerank; batch rows must match single queries given the same
        // widths.
        const NeighborArrays explicit_widths = value_of(backend->query_quantized(batch, n_queries, K, 0.1f, 30, 20));
        for (std::uint64_t i = 0; i < n_queries; ++i) {
            const QueryResult one = value_of(backend->query_one_indices_quantized(
                std::span<const float>(batch).subspan(i * DIM, DIM), K, 0.1f, 30, 20));
            EXPECT_EQ(std::vector<std::int32_t>(explicit_widths.ids.begin() + i * K,
                                                explicit_widths.ids.begin() + (i + 1) * K),
                      one.ids);
        }
    }
}

TEST(QuantizedCosineIndex, PortableAndAvx2AnswerAlike) {
    // Without AVX2 and FMA only the portable path exists, so there is nothing to compare.
    if (!CpuFeatures::has_avx2_fma()) GTEST_SKIP() << "no AVX2 and FMA on this processor";
    for (bool int8_trees : {false, true}) {
        auto backend = encoded(QuantizationKind::Int8, 0, 0, int8_trees);
        // The fast result is taken before the portable override exists; that override lasts until
        // the end of the loop iteration.
        const NeighborArrays fast = backend->query(queries(), 10, K, 0.1f);
        ForcePortableForTesting portable;
        const NeighborArrays slow = backend->query(queries(), 10, K, 0.1f);
        // Ids and distances must agree exactly, so both kernels must give bit-identical results on
        // these queries.
        EXPECT_EQ(fast.ids, slow.ids);
        EXPECT_EQ(fast.distances, slow.distances);
    }
}

TEST(QuantizedCosineIndex, SmallAnswersArePadded) {
    auto backend = encoded(QuantizationKind::Sq8u);
    const auto q = query_row(1);
    // k = 0 gives empty answers from single queries, explicit-width queries and batches alike.
    EXPECT_TRUE(backend->query_one(q, 0, 0.1f).ids.empty());
    EXPECT_TRUE(value_of(backend->query_one_indices_quantized(q, 0, 0.1f, 0, 3)).ids.empty());
    EXPECT_TRUE(backend->query(queries(), 3, 0, 0.1f).ids.empty());
    // More neighbours than points: every point once, then (-1, +inf).
    const QueryResult all = value_of(backend->query_one_indices_quantized(q, N + 5, 0.1f, 0, 0));
    ASSERT_EQ(all.ids.size(), N + 5);
    const std::set<std::int32_t> found(all.ids.begin(), all.ids.begin() + N);
    EXPECT_EQ(found.size(), N);
    // With 400 distinct ids, a smallest id of 0 rules out a -1 padding id among the first N
    // answers.
    EXPECT_EQ(*found.begin(), 0);
    for (std::uint64_t j = N; j < N + 5; ++j) {
        EXPECT_EQ(all.ids[j], -1);
        EXPECT_EQ(all.distances[j], kInf);
    }
}

TEST(QuantizedCosineIndex, ZeroPointIndexAnswersPadding) {
    // A hand-built index with zero rows: dimension 4, 3 neighbours, and CSR row offsets holding
    // only the leading 0.
    Index empty;
    empty.dim = 4;
    empty.n_neighbors = 3;
    empty.search_graph.row_offsets = {0};
    empty.prepared = true;
    empty.seed = 42;
    auto backend = encode_quantized_cosine_index(std::move(empty), 0, 0, QuantizationKind::Int8, true, true);
    const std::vector<float> q = {1, 0, 0, 0};
    // Two rounds check that the first query on an empty index leaves nothing behind that changes
    // the second.
    for (int round = 0; round < 2; ++round) {
        const QueryResult r = backend->query_one(q, 3, 0.1f);
        EXPECT_EQ(r.ids, (std::vector<std::int32_t>{-1, -1, -1}));
        EXPECT_EQ(r.distances, (std::vector<float>{kInf, kInf, kInf}));
        // Widths of 4 and 4 exceed k = 2 but still yield only padding, since there are no rows to
        // rerank.
        EXPECT_EQ(value_of(backend->query_one_indices_quantized(q, 2, 0.1f, 4, 4)).ids,
                  (std::vector<std::int32_t>{-1, -1}));
    }
    EXPECT_EQ(backend->storage_summary().code_bytes, 0u);
}

TEST(QuantizedCosineIndex, DimensionZeroIsRefusedByTheEncoder) {
    Index index;
    // dim is left at its default; the encoder refuses it with the same chunk-size text as
    // encode_quantized_vectors for dimension 0.
    index.search_graph.row_offsets = {0};
    EXPECT_EQ(failure_of([&] {
                  encode_quantized_cosine_index(std::move(index), 0, 0, QuantizationKind::Sq8u, false, true);
              }),
              "chunk size must be non-zero");
}

TEST(QuantizedCosineIndex, ForwardedOperationsIgnoreReleasedData) {
    auto kept = encoded(QuantizationKind::Int8);
    // This backend also quantizes its trees, which alone explains its empty tree export below.
    auto released = encoded(QuantizationKind::Int8, 0, 0, true, false);
    EXPECT_TRUE(kept->is_prepared());
    EXPECT_TRUE(kept->search_enabled());
    kept->prepare();
    // prepare() on an already prepared backend must leave the neighbour graph equal to the source
    // index's.
    EXPECT_EQ(kept->neighbor_graph().ids, prepared_index().neighbor_indices);
    EXPECT_EQ(released->neighbor_graph().ids, prepared_index().neighbor_indices);
    EXPECT_EQ(released->neighbor_graph().distances, prepared_index().neighbor_distances);
    const SearchGraph a = kept->search_graph();
    // The search graph comes out the same whether or not float32 rows were released.
    const SearchGraph b = released->search_graph();
    EXPECT_EQ(a.row_offsets, b.row_offsets);
    EXPECT_EQ(a.neighbors, b.neighbors);
    EXPECT_EQ(kept->distance_floor(), released->distance_floor());
    EXPECT_EQ(kept->build_stats().total_seconds, prepared_index().build_stats.total_seconds);
    // Quantized trees leave no float32 tree to export.
    EXPECT_TRUE(kept->export_search_tree().has_value());
    EXPECT_FALSE(released->export_search_tree().has_value());
}

std::uint64_t full_tree_bytes(const FlatTree& t) {
    // Counts the float32 tree bytes: 4 per hyperplane value and offset, 8 per child entry and 4
    // per leaf index. Quantizing the trees releases this amount.
    return 4 * t.hyperplanes.size() + 4 * t.offsets.size() + 8 * t.children.size() + 4 * t.leaf_indices.size();
}

TEST(QuantizedCosineIndex, StorageFigures) {
    const Index& base = prepared_index();
    // Every per-node figure below assumes exactly one search tree.
    ASSERT_EQ(base.search_trees.size(), 1u);
    const FlatTree& tree = base.search_trees[0];
    const std::uint64_t n = N, d = DIM, k = NEIGHBORS;
    const std::uint64_t nodes = tree.node_count;
    // Children at 8 bytes and leaf indices at 4 make up the topology, which stays in memory in
    // some form.
    const std::uint64_t topology = 8 * tree.children.size() + 4 * tree.leaf_indices.size();
    const char* names[] = {"int8_per_vector_cosine", "sq8u_global_symmetric", "sq8p_per_vector_symmetric"};
    for (QuantizationKind kind : ALL_KINDS) {
        for (bool retain : {true, false}) {
            for (bool int8_trees : {false, true}) {
                SCOPED_TRACE(std::to_string(int(kind)) + " " + std::to_string(retain) + " " + std::to_string(int8_trees));
                auto backend = encoded(kind, 0, 0, int8_trees, retain);
                const StorageSummary s = backend->storage_summary();
                EXPECT_STREQ(s.encoding, names[static_cast<int>(kind)]);
                // One byte per coordinate: 400 × 24 = 9600 code bytes, plus 4 bytes of metadata
                // per row (1600).
                EXPECT_EQ(s.code_bytes, n * d);
                EXPECT_EQ(s.metadata_bytes, 4 * n);
                // Float trees keep 4 bytes per hyperplane value plus one 4-byte value per node;
                // int8 trees keep none of these as float32.
                const std::uint64_t tree_values = int8_trees ? 0 : 4 * (tree.hyperplanes.size() + nodes);
                // For example, with rows retained and int8 trees, this is 38400 + 16000 = 54400
                // bytes: the rows plus 4-byte neighbour distances.
                EXPECT_EQ(s.retained_fp32_bytes, (retain ? 4 * n * d : 0) + 4 * n * k + tree_values);
                EXPECT_GE(s.encode_seconds, 0.0);
                EXPECT_EQ(backend->released_fp32_data_bytes(), retain ? 0 : 4 * n * d);
                EXPECT_EQ(backend->retained_fp32_tree_topology_bytes(), int8_trees ? 0 : topology);
                const TreeStorage t = backend->tree_storage();
                // Int8 trees store one code byte per node and dimension, plus a 4-byte scale and a
                // 4-byte offset per node.
                EXPECT_EQ(t.tree_code_bytes, int8_trees ? nodes * d : 0);
                EXPECT_EQ(t.tree_scale_bytes, int8_trees ? 4 * nodes : 0);
                EXPECT_EQ(t.tree_offset_bytes, int8_trees ? 4 * nodes : 0);
                EXPECT_EQ(t.tree_topology_bytes, int8_trees ? topology : 0);
                EXPECT_EQ(t.hypothetical_releasable_fp32_tree_bytes, 0u);
                EXPECT_EQ(t.released_fp32_tree_bytes, int8_trees ? full_tree_bytes(tree) : 0);
            }
        }
    }
    // Without search trees every tree figure is 0, with or without tree quantization.
    auto no_trees = encode_quantized_cosine_index(Index::build_and_prepare(config(0)), 0, 0, QuantizationKind::Int8,
                                                  true, true);
    const TreeStorage t = no_trees->tree_storage();
    EXPECT_EQ(t.tree_code_bytes + t.tree_scale_bytes + t.tree_offset_bytes + t.tree_topology_bytes +
                  t.released_fp32_tree_bytes,
              0u);
    EXPECT_EQ(no_trees->retained_fp32_tree_topology_bytes(), 0u);
    EXPECT_EQ(no_trees->storage_summary().retained_fp32_bytes, 4 * (n * d + n * k));
}

TEST(QuantizedCosineIndex, ConcurrentQueriesAnswerAsAlone) {
    auto backend = encoded(QuantizationKind::Int8, 20, 10);
    std::vector<QueryResult> alone;
    // Answers computed one at a time first, as the reference for the threaded runs.
    for (std::uint64_t i = 0; i < 8; ++i) alone.push_back(backend->query_one(query_row(i), K, 0.1f));
    std::vector<std::thread> threads;
    // Each thread counts into its own slot, so the counters need no lock.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        // Four threads each run 5 rounds of 8 queries on the shared backend, with stored widths of
        // 20 and 10.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round)
                for (std::uint64_t i = 0; i < 8; ++i)
                    if (backend->query_one(query_row(i), K, 0.1f).ids != alone[i].ids) ++mismatches[t];
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, (std::vector<int>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace quelm

namespace quelm {
namespace {

// A zero query is at distance exactly 1 from every row, quantized and exact alike; the
// rerank then orders its ties by the smaller layout position.
TEST(QuantizedCosineIndex, ZeroQueryTiesAtOne) {
    const std::vector<float> zero(DIM, 0.0f);
    const auto& layout = prepared_index().layout_order;
    std::vector<std::uint64_t> position(N);
    // Inverts layout_order, so that position[id] gives the row's place in the layout.
    for (std::uint64_t p = 0; p < N; ++p) position[layout[p]] = p;
    for (QuantizationKind kind : ALL_KINDS) {
        SCOPED_TRACE(static_cast<int>(kind));
        auto backend = encoded(kind);
        const QueryResult quantized = backend->query_one(zero, K, 0.1f);
        // The quantized distances are exactly 1.0, not merely near it.
        EXPECT_EQ(quantized.distances, std::vector<float>(K, 1.0f));
        // Widths of 30 and 30 force a rerank, so these distances come from the exact path.
        const QueryResult exact = value_of(backend->query_one_indices_quantized(zero, K, 0.1f, 30, 30));
        EXPECT_EQ(exact.distances, std::vector<float>(K, 1.0f));
        // Strictly rising layout positions show that the ties were ordered by layout, not by id.
        for (std::size_t j = 1; j < K; ++j) EXPECT_LT(position[exact.ids[j - 1]], position[exact.ids[j]]);
    }
}

}  // namespace
}  // namespace quelm

namespace quelm {
namespace {

// A row holding inf or NaN has no meaningful cosine: its exact distance is NaN (an
// all-inf row against a query with mixed signs sums inf - inf, a NaN with the sign bit
// set on x86). Reranked, such rows must come after every number, so that they are
// never reported as nearest while an ordinary row is at hand.
TEST(QuantizedCosineIndex, RerankPutsNanDistancesAfterEveryNumber) {
    // A separate 400 × 16 index whose rows 17 and 251 are overwritten with all-inf and all-NaN
    // coordinates.
    constexpr std::uint64_t n = 400;
    constexpr std::uint64_t dim = 16;
    constexpr std::uint64_t inf_row = 17;
    constexpr std::uint64_t nan_row = 251;
    std::vector<float> points = unit_points(n, dim, 3);
    for (std::uint64_t j = 0; j < dim; ++j) {
        points[inf_row * dim + j] = kInf;
        points[nan_row * dim + j] = std::numeric_limits<float>::quiet_NaN();
    }
    BuildConfig c = test_support::default_build_config(points, n, dim, NEIGHBORS);
    c.metric = 7;
    const Index index = Index::build_and_prepare(std::move(c));
    const std::vector<float> qs = unit_points(20, dim, 5);
    const bool avx2_fma = CpuFeatures::has_avx2_fma();
    // Mirrors exact_distance for this index's own rows and dimension.
    auto exact = [&](std::span<const float> q, std::uint64_t id) {
        const float* row = points.data() + id * dim;
        return cosine_direct_value(avx2_fma ? dot_avx2(q.data(), dim, row, dim) : dot_scalar(q.data(), dim, row, dim));
    };
    for (QuantizationKind kind : ALL_KINDS) {
        SCOPED_TRACE(static_cast<int>(kind));
        auto backend = encode_quantized_cosine_index(index.clone(), 0, 0, kind, false, true);
        for (std::uint64_t i = 0; i < 20; ++i) {
            SCOPED_TRACE(i);
            const std::span<const float> q = std::span<const float>(qs).subspan(i * dim, dim);
            // The query has both signs, so the inf row's distance is a NaN.
            ASSERT_TRUE(std::isnan(exact(q, inf_row)));
            // Widths covering every row: the answer is the exact ranking of what the
            // search reached.
            const QueryResult r = value_of(backend->query_one_indices_quantized(q, K, 0.1f, n, n));
            ASSERT_EQ(r.ids.size(), K);
            for (std::size_t j = 0; j < K; ++j) {
                ASSERT_GE(r.ids[j], 0);
                EXPECT_NE(r.ids[j], static_cast<std::int32_t>(inf_row));
                EXPECT_NE(r.ids[j], static_cast<std::int32_t>(nan_row));
                EXPECT_FALSE(std::isnan(r.distances[j]));
                EXPECT_EQ(std::bit_cast<std::uint32_t>(r.distances[j]),
                          std::bit_cast<std::uint32_t>(exact(q, static_cast<std::uint64_t>(r.ids[j]))));
                if (j > 0) {
                    // The ordering check is meaningful only because no NaN distance reached the
                    // answer list.
                    EXPECT_LE(r.distances[j - 1], r.distances[j]);
                }
            }
            // The nearest row by exact distance over all numbers is reported first.
            float best = kInf;
            for (std::uint64_t id = 0; id < n; ++id) {
                const float d = exact(q, id);
                // NaN fails d < best, so the NaN rows can never become best.
                if (d < best) best = d;
            }
            EXPECT_EQ(r.distances[0], best);
        }
    }
}

// The export of the quantized backend refuses a graph that int32 row offsets cannot
// hold, before it copies anything, with the per-metric backend's failure.
TEST(QuantizedCosineIndex, SearchGraphExportRefusesGraphsPastTheCsrLimit) {
    auto backend = encoded(QuantizationKind::Int8);
    const std::uint64_t edges = prepared_index().search_graph.neighbors.size();
    ASSERT_GT(edges, 0u);
    {
        // With the limit one above the edge count, the whole graph exports.
        CsrExportEdgeLimitForTesting limit(edges + 1);
        EXPECT_EQ(backend->search_graph().neighbors.size(), edges);
    }
    // With the limit equal to the edge count, the same graph is refused. The first limiter has
    // already been destroyed at the end of its block.
    CsrExportEdgeLimitForTesting limit(edges);
    const std::string expected = failure_of([&] { check_csr_export_edge_count(edges); });
    // The message still names the int32 bound, whatever limit the test sets.
    EXPECT_EQ(expected, "search graph has " + std::to_string(edges) +
                            " edges; its CSR export holds at most 2147483647 (int32 row offsets)");
    EXPECT_EQ(failure_of([&] { (void)backend->search_graph(); }), expected);
}

}  // namespace
}  // namespace quelm
