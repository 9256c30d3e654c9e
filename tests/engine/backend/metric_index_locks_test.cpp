// The locking rules of the float32 backend, over a stand-in engine that can fail on
// demand: lazy preparation, which operations a poisoned lock stops, and sizes that are
// refused before any lock is taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "backend_stress.hpp"
#include "fake_engine.hpp"
#include "test_support/failure_text.hpp"

namespace quelm::testing {
namespace {

// Texts that failure_text returns once the index lock or the kept query workspace mutex is
// poisoned; they are compared exactly.
constexpr const char* INDEX_LOCK_POISONED = "index lock poisoned: PoisonError { .. }";
constexpr const char* WORKSPACE_POISONED = "query workspace mutex poisoned: PoisonError { .. }";
// A NaN first value makes FakeMetricIndex's search fail with "fake search failure".
const float NaN = std::numeric_limits<float>::quiet_NaN();
const float INF = std::numeric_limits<float>::infinity();

using test_support::failure_text;

// Builds row-major query rows of width dim, one per value, with the value in the first column and
// zeros after it; for example {3} with dim 2 gives {3, 0}.
std::vector<float> rows_of(std::vector<float> first_values, std::uint64_t dim = 2) {
    std::vector<float> out;
    for (float v : first_values) {
        out.push_back(v);
        out.insert(out.end(), dim - 1, 0.0f);
    }
    return out;
}

class MetricIndexLocks : public ::testing::Test {
protected:
    // Each test starts from zeroed fake_control counters and flags, so counts and failure switches
    // from one test do not carry into the next.
    void SetUp() override { reset_fake_control(); }
};

TEST_F(MetricIndexLocks, OnlyQueriesAndExportsPrepareAndThenOnlyOnce) {
    // With n_neighbors set to zero, the workspace is still sized for k 1, while the ten-point,
    // two-neighbour index sizes it for k 2; together the two constructions count two workspaces.
    auto without_neighbors = fake_index(3);
    without_neighbors.n_neighbors = 0;
    FakeMetricIndex narrow(std::move(without_neighbors));
    EXPECT_EQ(fake_control().last_workspace_k, 1u);

    FakeMetricIndex backend(fake_index(10));
    EXPECT_EQ(fake_control().last_workspace_k, 2u);
    EXPECT_EQ(fake_control().workspaces, 2);
    EXPECT_FALSE(backend.is_prepared());
    EXPECT_TRUE(backend.search_enabled());
    // Reading the graph, statistics and storage figures must not prepare the index.
    backend.neighbor_graph();
    EXPECT_EQ(backend.build_stats().search_graph_seconds, 0.0);
    EXPECT_EQ(backend.storage_summary().code_bytes, 4u * 10 * 2);
    EXPECT_FALSE(backend.is_prepared());

    const auto q = rows_of({3});
    // The first query prepares lazily; the later prepare and the lazy operations find it already
    // prepared, so preparations stays at 1 and the repeated query returns the same ids.
    const auto first = backend.query_one(q, 3, 0.0f);
    EXPECT_TRUE(backend.is_prepared());
    backend.prepare();
    backend.query(q, 1, 3, 0.0f);
    backend.search_graph();
    backend.distance_floor();
    backend.export_search_tree();
    EXPECT_EQ(fake_control().preparations, 1);
    EXPECT_EQ(backend.build_stats().total_seconds, 3.0);
    EXPECT_EQ(backend.query_one(q, 3, 0.0f).ids, first.ids);
}

TEST_F(MetricIndexLocks, EachLazyOperationPreparesAFreshIndex) {
    // Each operation runs on its own fresh four-point backend, so only that operation can have
    // prepared it; even a zero-row batch prepares.
    const std::vector<std::function<void(IndexBackend&)>> operations = {
        [](IndexBackend& b) { b.prepare(); },
        [](IndexBackend& b) { b.query(rows_of({1}), 1, 2, 0.1f); },
        [](IndexBackend& b) { b.query(rows_of({}), 0, 2, 0.1f); },
        [](IndexBackend& b) { b.query_one(rows_of({1}), 2, 0.1f); },
        [](IndexBackend& b) { b.query_one_indices(rows_of({1}), 2, 0.1f); },
        [](IndexBackend& b) { b.search_graph(); },
        [](IndexBackend& b) { EXPECT_EQ(b.distance_floor(), 0.25f); },
        [](IndexBackend& b) { b.export_search_tree(); },
    };
    for (const auto& operation : operations) {
        FakeMetricIndex backend(fake_index(4));
        operation(backend);
        EXPECT_TRUE(backend.is_prepared());
    }
}

// With fail_prepare set, preparation fails with the assertion text and leaves the index lock
// poisoned; clearing the flag afterwards does not unpoison it.
TEST_F(MetricIndexLocks, FailedPreparationPoisonsTheIndexLock) {
    auto index = fake_index(6);
    FakeMetricIndex backend(std::move(index));
    fake_control().fail_prepare = true;
    EXPECT_EQ(failure_text([&] { backend.prepare(); }), "assertion failed: old_idx < self.n_points");
    EXPECT_TRUE(backend.index_lock_poisoned());
    fake_control().fail_prepare = false;

    const auto q = rows_of({1});
    // Every operation that takes the index lock must now fail with the poisoned text, including
    // is_prepared, the graph and statistics reads, storage_summary, and both a one-row and a
    // six-row batch.
    const std::vector<std::function<void()>> locked = {
        [&] { backend.prepare(); },
        [&] { backend.is_prepared(); },
        [&] { backend.query(q, 1, 2, 0.1f); },
        [&] { backend.query(rows_of({1, 2, 3, 4, 5, 6}), 6, 2, 0.1f); },
        [&] { backend.query_one(q, 2, 0.1f); },
        [&] { backend.query_one_indices(q, 2, 0.1f); },
        [&] { backend.neighbor_graph(); },
        [&] { backend.build_stats(); },
        [&] { backend.search_graph(); },
        [&] { backend.distance_floor(); },
        [&] { backend.export_search_tree(); },
        [&] { backend.storage_summary(); },
    };
    // The operation's position in the table is printed so that a mismatch points to the operation
    // that caused it.
    for (std::size_t i = 0; i < locked.size(); ++i)
        EXPECT_EQ(failure_text(locked[i]), INDEX_LOCK_POISONED) << "operation " << i;

    // What takes no lock still answers.
    EXPECT_TRUE(backend.search_enabled());
    // The quantized entry points reject the widths before reaching any lock, so they still return
    // their value error.
    const auto quantized = backend.query_quantized(q, 1, 2, 0.1f, 0, 0);
    ASSERT_TRUE(std::holds_alternative<PythonError>(quantized));
    EXPECT_EQ(std::get<PythonError>(quantized),
              PythonError::value_error("query-time quantized widths require a quantized cosine_distance_mode"));
    EXPECT_TRUE(std::holds_alternative<PythonError>(backend.query_one_indices_quantized(q, 2, 0.1f, 4, 2)));
    const TreeStorage trees = backend.tree_storage();
    EXPECT_EQ(trees.tree_code_bytes + trees.tree_scale_bytes + trees.tree_offset_bytes + trees.tree_topology_bytes +
                  trees.hypothetical_releasable_fp32_tree_bytes + trees.released_fp32_tree_bytes,
              0u);
    EXPECT_EQ(backend.retained_fp32_tree_topology_bytes(), 0u);
    EXPECT_EQ(backend.released_fp32_data_bytes(), 0u);
    // The workspace mutex is separate from the index lock, and the failed preparation leaves it
    // untouched.
    EXPECT_FALSE(backend.query_workspace_poisoned());
}

TEST_F(MetricIndexLocks, FailedSingleQueryPoisonsOnlyTheWorkspaceMutex) {
    FakeMetricIndex backend(fake_index(6));
    // On the single-query path the search failure poisons the kept workspace mutex but not the
    // index lock.
    EXPECT_EQ(failure_text([&] { backend.query_one(rows_of({NaN}), 2, 0.1f); }), "fake search failure");
    EXPECT_TRUE(backend.query_workspace_poisoned());
    EXPECT_FALSE(backend.index_lock_poisoned());

    const auto q = rows_of({1});
    // Both single-query entry points then fail with the workspace text, while batches, exports and
    // graph reads still answer.
    EXPECT_EQ(failure_text([&] { backend.query_one(q, 2, 0.1f); }), WORKSPACE_POISONED);
    EXPECT_EQ(failure_text([&] { backend.query_one_indices(q, 2, 0.1f); }), WORKSPACE_POISONED);

    // FakeMetricIndex answers ids of (value + 42 + row + slot) mod n_points, so value 1 in row 0
    // gives 43 % 6 and 44 % 6, that is 1 and 2.
    EXPECT_EQ(backend.query(q, 1, 2, 0.0f).ids, (std::vector<std::int32_t>{43 % 6, 44 % 6}));
    EXPECT_EQ(backend.query(rows_of({0, 0, 0, 0, 0}), 5, 1, 0.0f).ids.size(), 5u);
    backend.search_graph();
    backend.export_search_tree();
    // 6 points times 2 neighbours gives 12 graph ids.
    EXPECT_EQ(backend.neighbor_graph().ids.size(), 12u);
    EXPECT_TRUE(backend.is_prepared());

    FakeMetricIndex other(fake_index(6));
    // query_one_indices shares the kept workspace: its failure surfaces as InternalFailure and
    // then poisons query_one on the same backend too.
    EXPECT_THROW(other.query_one_indices(rows_of({NaN}), 2, 0.1f), InternalFailure);
    EXPECT_EQ(failure_text([&] { other.query_one(q, 2, 0.1f); }), WORKSPACE_POISONED);
}

TEST_F(MetricIndexLocks, FailedBatchRowPoisonsNothingOnEitherPath) {
    FakeMetricIndex backend(fake_index(6));
    // Batches of 3 and 8 rows each fail on their last row; the failure propagates, but neither
    // lock is poisoned on either batch path.
    for (std::uint64_t n : {3u, 8u}) {
        std::vector<float> firsts(n, 1.0f);
        firsts[n - 1] = NaN;
        EXPECT_EQ(failure_text([&] { backend.query(rows_of(firsts), n, 2, 0.1f); }), "fake search failure");
    }
    EXPECT_FALSE(backend.index_lock_poisoned());
    EXPECT_FALSE(backend.query_workspace_poisoned());
    EXPECT_EQ(backend.query_one(rows_of({1}), 2, 0.0f).ids.size(), 2u);
    EXPECT_EQ(backend.query(rows_of({1, 1, 1, 1, 1, 1}), 6, 2, 0.0f).ids.size(), 12u);
}

TEST_F(MetricIndexLocks, FailedExportPoisonsNothing) {
    FakeMetricIndex backend(fake_index(6));
    // fail_exports makes search_graph fail with an out-of-bounds text and export_search_tree throw
    // InternalFailure, and both leave the index lock usable afterwards.
    fake_control().fail_exports = true;
    EXPECT_EQ(failure_text([&] { backend.search_graph(); }), "index out of bounds: the len is 6 but the index is 6");
    EXPECT_THROW(backend.export_search_tree(), InternalFailure);
    fake_control().fail_exports = false;
    EXPECT_FALSE(backend.index_lock_poisoned());
    // 6 points give 7 row offsets.
    EXPECT_EQ(backend.search_graph().row_offsets.size(), 7u);
    EXPECT_EQ(backend.distance_floor(), 0.25f);
}

TEST_F(MetricIndexLocks, RowsAreSeededByTheirPositionOnBothPaths) {
    FakeMetricIndex backend(fake_index(1000));
    const auto queries = rows_of({7, 7, 7, 7, 7, 7, 7});
    const auto small = backend.query(queries, 4, 3, 0.0f);
    const auto large = backend.query(queries, 7, 3, 0.0f);
    ASSERT_EQ(small.ids.size(), 12u);
    ASSERT_EQ(large.ids.size(), 21u);
    for (std::uint64_t r = 0; r < 7; ++r)
        for (std::uint64_t j = 0; j < 3; ++j) {
            // Each id is the value 7 plus 42 plus the row position plus the slot, so rows are
            // seeded by position and the 4-row and 7-row answers agree row for row.
            EXPECT_EQ(large.ids[r * 3 + j], static_cast<std::int32_t>(7 + 42 + r + j));
            if (r < 4) {
                EXPECT_EQ(small.ids[r * 3 + j], large.ids[r * 3 + j]);
            }
        }
    // One fresh workspace for a small batch. A large one makes at most one per pool
    // thread (at most one per row when the pool has more threads than rows), and no two
    // rows search in the same workspace at the same time.
    reset_fake_control();
    backend.query(queries, 4, 3, 0.0f);
    // A 4-row batch creates exactly one workspace.
    EXPECT_EQ(fake_control().workspaces, 1);
    const auto many = rows_of(std::vector<float>(200, 7.0f));
    struct Case {
        int threads;
        std::uint64_t rows;
    };
    // The cases cover one thread for few and for many rows, fewer threads than rows, and more
    // threads than rows.
    for (const Case c : {Case{1, 7}, Case{1, 200}, Case{3, 200}, Case{16, 7}}) {
        SCOPED_TRACE(::testing::Message() << c.threads << " threads, " << c.rows << " rows");
        reset_fake_control();
        WorkerPool pool(c.threads);
        const auto answer = pool.execute([&] { return backend.query(many, c.rows, 3, 0.0f); });
        EXPECT_EQ(answer.ids.size(), c.rows * 3);
        // The last id is (7 + 42 + (rows - 1) + 2) mod 1000; for 200 rows that is 250, and for 7
        // rows it is 57.
        EXPECT_EQ(answer.ids.back(), static_cast<std::int32_t>((7 + 42 + (c.rows - 1) + 2) % 1000));
        EXPECT_GE(fake_control().workspaces, 1);
        // The workspace count is bounded by the smaller of threads and rows; for example, 16
        // threads and 7 rows allow at most 7.
        EXPECT_LE(fake_control().workspaces, std::min<int>(c.threads, static_cast<int>(c.rows)));
        // A zero count means no two rows ever searched in the same workspace at the same time.
        EXPECT_EQ(fake_control().shared_workspace_uses, 0);
    }
    // A k of zero or zero rows gives an empty answer.
    EXPECT_EQ(backend.query(queries, 7, 0, 0.0f).ids.size(), 0u);
    EXPECT_EQ(backend.query(queries, 0, 3, 0.0f).ids.size(), 0u);
}

TEST_F(MetricIndexLocks, ShortQueryArrayIsASliceFailure) {
    FakeMetricIndex backend(fake_index(6, 3));
    // Index dimension 3 makes two rows need 6 floats; the 5-float array fails with a slice range
    // text and poisons no lock.
    EXPECT_EQ(failure_text([&] { backend.query(std::vector<float>(5, 0.0f), 2, 1, 0.1f); }),
              "range end index 6 out of range for slice of length 5");
    EXPECT_FALSE(backend.index_lock_poisoned());
}

TEST_F(MetricIndexLocks, ImpossibleSizesAreRefusedBeforeAnyLock) {
    FakeMetricIndex backend(fake_index(6));
    const auto q = rows_of({1});
    // 2^61 neighbours at 4 bytes each already needs 2^63 bytes; 2^33 rows times 2^33 neighbours is
    // 2^66 entries, which overflows 64 bits; and huge rows with k 0 are still refused.
    const std::uint64_t huge = std::uint64_t{1} << 61;
    EXPECT_THROW(backend.query_one(q, huge, 0.1f), std::bad_alloc);
    EXPECT_THROW(backend.query_one_indices(q, ~std::uint64_t{0}, 0.1f), std::bad_alloc);
    EXPECT_THROW(backend.query(q, 1, huge, 0.1f), std::bad_alloc);
    EXPECT_THROW(backend.query(q, std::uint64_t{1} << 33, std::uint64_t{1} << 33, 0.1f), std::bad_alloc);
    EXPECT_THROW(backend.query(q, huge, 0, 0.1f), std::bad_alloc);
    // Nothing was prepared or poisoned on the way.
    EXPECT_FALSE(backend.is_prepared());
    EXPECT_FALSE(backend.index_lock_poisoned());
    EXPECT_FALSE(backend.query_workspace_poisoned());
    EXPECT_EQ(backend.query_one(q, 2, 0.0f).ids, (std::vector<std::int32_t>{43 % 6, 44 % 6}));
    // require_allocatable throws bad_alloc for the memory limit with a factor of 2 and accepts
    // 1000 with 24.
    EXPECT_THROW(require_allocatable(query_memory_limit_bytes(), 2), std::bad_alloc);
    EXPECT_NO_THROW(require_allocatable(1000, 24));
}

TEST_F(MetricIndexLocks, EmptyIndexAnswersWithPadding) {
    // A zero-point index pads every requested slot with id -1 and an infinite distance, on the
    // single-query and both batch paths.
    FakeMetricIndex backend(fake_index(0));
    const auto q = rows_of({1});
    const auto one = backend.query_one(q, 3, 0.1f);
    EXPECT_EQ(one.ids, (std::vector<std::int32_t>{-1, -1, -1}));
    EXPECT_EQ(one.distances, (std::vector<float>{INF, INF, INF}));
    EXPECT_EQ(backend.query_one_indices(q, 2, 0.1f), (std::vector<std::int32_t>{-1, -1}));
    for (std::uint64_t n : {2u, 6u}) {
        const auto batch = backend.query(rows_of(std::vector<float>(n, 1.0f)), n, 2, 0.1f);
        EXPECT_EQ(batch.ids, std::vector<std::int32_t>(n * 2, -1));
        EXPECT_EQ(batch.distances, std::vector<float>(n * 2, INF));
    }
    // k 0 gives an empty answer even on an empty index.
    EXPECT_TRUE(backend.query_one(q, 0, 0.1f).ids.empty());
}

TEST(CsrExport, RefusesEdgeCountsThatInt32OffsetsCannotHold) {
    // 2^31 - 1 is the largest edge count that int32 offsets can hold; 2^31 and anything above it
    // throw InternalFailure.
    EXPECT_NO_THROW(check_csr_export_edge_count((std::uint64_t{1} << 31) - 1));
    for (std::uint64_t edges : {std::uint64_t{1} << 31, std::uint64_t{1} << 32, ~std::uint64_t{0}})
        EXPECT_THROW(check_csr_export_edge_count(edges), InternalFailure);
}

TEST_F(MetricIndexLocks, TwoThreadsPreparingAtOncePrepareOnce) {
    FakeMetricIndex backend(fake_index(50));
    // Both threads race to prepare, and exactly one preparation must happen.
    std::thread a([&] { backend.prepare(); });
    std::thread b([&] { backend.prepare(); });
    a.join();
    b.join();
    EXPECT_EQ(fake_control().preparations, 1);
    EXPECT_EQ(backend.build_stats().total_seconds, 3.0);
}

TEST_F(MetricIndexLocks, MixedOperationsFromManyThreadsInASmallPrivatePool) {
    std::vector<float> queries;
    // Twelve query rows of width 2 whose first values are 0, 3, up to 33.
    for (int r = 0; r < 12; ++r) queries.insert(queries.end(), {float(r * 3), 0.0f});
    FakeMetricIndex reference(fake_index(300));
    // Answers from a separate backend on one thread are the baseline that each stress run is
    // compared against.
    const auto expected = single_threaded_answers(reference, queries, 4);
    for (int pool_threads : {1, 2}) {
        // Each pool size gets a fresh, unprepared backend, so lazy preparation also happens under
        // contention.
        FakeMetricIndex backend(fake_index(300));
        stress_backend(backend, expected, queries, 4, pool_threads, 150);
    }
}

}  // namespace
}  // namespace quelm::testing
