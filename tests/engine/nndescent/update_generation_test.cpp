/*
 * Checks the pieces that generate and apply neighbour-heap updates: bucket sizing, cutting leaves
 * into chunks, leaf pair scoring, local-join scoring into partition buckets, the two keep tests,
 * and routed versus scanned application. RecordingKernel logs the partner rows of each distance
 * call. That lets tests see exactly when four partners are scored in one grouped call and when
 * pairs are scored singly. Its static base, dim and log are shared state, and must be set and
 * cleared before each generation call. The other tests compare heaps byte for byte across thread
 * counts, slice caps, and grouped versus single-pair kernels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/worker_pool.hpp"
#include "distance/distance_kernels.hpp"
#include "nndescent/leaf_updates.hpp"
#include "nndescent/local_join.hpp"
#include "nndescent/nndescent_test_support.hpp"
#include "nndescent/update_buckets.hpp"

namespace quelm {
namespace {

using testing_support::random_data;
using testing_support::random_leaves;
using testing_support::same_heap;
using testing_support::SinglesOnly;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Logs which rows each distance call scores, so the grouping can be checked exactly.
struct RecordingKernel {
    static constexpr bool HAS_BATCH4 = true;
    // base and dim must describe the data being scored before any call, since row() converts
    // pointers back to row numbers through them.
    static inline const float* base = nullptr;
    static inline std::size_t dim = 0;
    static inline std::string log;

    // Turns a row pointer back into its row number: a pointer 64 floats past base with dim 32
    // gives row 2.
    static long row(const float* r) { return static_cast<long>((r - base) / static_cast<long>(dim)); }
    // Only coordinate 0 counts, so the tests can set one value per row and predict each distance
    // exactly.
    static float value(const float* x, const float* y) { return std::fabs(x[0] - y[0]); }
    static float distance(const float* x, const float* y, std::size_t) {
        // A single-pair call logs only the partner row, as "s" followed by its number.
        log += "s" + std::to_string(row(y)) + " ";
        return value(x, y);
    }
    static void distance4(const float* q, const float* r0, const float* r1, const float* r2, const float* r3,
                          std::size_t, float out[4]) {
        // A four-row call logs "g" followed by the four row numbers run together. This reads
        // unambiguously only while every row number is a single digit, as in these tests.
        log += "g" + std::to_string(row(r0)) + std::to_string(row(r1)) + std::to_string(row(r2)) +
               std::to_string(row(r3)) + " ";
        out[0] = value(q, r0);
        out[1] = value(q, r1);
        out[2] = value(q, r2);
        out[3] = value(q, r3);
    }
};

TEST(UpdateBuckets, SizingMatchesWorkedValues) {
    struct Case {
        std::uint64_t n, t, k, per_task, rows, parts, cap;
    };
    // In every case, rows_per_partition is ceil(n / max(t, 1)) and partition_count is ceil(n /
    // rows). bucket_capacity is updates_per_task / partition_count + 64. For example, 1073 / 3 +
    // 64 = 421, and with t = 0 a single partition takes all 7 rows.
    for (const Case& c : {Case{9, 4, 4, 1073, 3, 3, 421}, Case{5, 8, 4, 1037, 1, 5, 271},
                          Case{100000, 8, 60, 16384 * 5370 / 8 + 1024, 12500, 8, (16384 * 5370 / 8 + 1024) / 8 + 64},
                          Case{7, 0, 2, 7 * 5 + 1024, 7, 1, 7 * 5 + 1024 + 64}}) {
        const UpdatePhaseSizing s = update_phase_sizing(c.n, c.k, c.t);
        EXPECT_EQ(s.updates_per_task, c.per_task) << c.n;
        EXPECT_EQ(s.rows_per_partition, c.rows) << c.n;
        EXPECT_EQ(s.partition_count, c.parts) << c.n;
        EXPECT_EQ(s.bucket_capacity, c.cap) << c.n;
        const UpdateBuckets b = make_update_buckets(s.partition_count, s.updates_per_task);
        ASSERT_EQ(b.buckets.size(), c.parts);
        for (const auto& bucket : b.buckets) {
            EXPECT_EQ(bucket.size(), 0u);
            EXPECT_GE(bucket.capacity(), c.cap);
        }
    }
    // Zero partitions give no buckets at all.
    EXPECT_TRUE(make_update_buckets(0, 5000).buckets.empty());
    // The actual reservation never exceeds what one task can append in one block.
    const UpdatePhaseSizing many = update_phase_sizing(1000, 30, 4096);
    EXPECT_EQ(bucket_reservation(many, 1, 1000, 30), 0u);
    const UpdatePhaseSizing wide = update_phase_sizing(100000, 30, 1024);
    EXPECT_EQ(bucket_reservation(wide, 16, 1024, 30), 0u);
    const UpdatePhaseSizing few = update_phase_sizing(100000, 30, 2);
    // With two tasks over 100000 vertices, the reservation is clamped to MAX_BUCKET_RESERVATION.
    // With one task over 100 vertices, it equals the sizing's bucket capacity.
    EXPECT_EQ(bucket_reservation(few, 8192, 2, 30), MAX_BUCKET_RESERVATION);
    const UpdatePhaseSizing one = update_phase_sizing(100, 4, 1);
    EXPECT_EQ(bucket_reservation(one, 100, 1, 4), one.bucket_capacity);
}

TEST(LeafUpdates, ChunksStopAtFirstNegativeId) {
    // At width 2: {3, 7, -1, 5} gives one chunk [3, 7]; {-2, 1, 2} gives none, since its first id
    // is negative; {0..4} gives [0,1], [2,3], [4]; and {} gives none, for 4 chunks. At width 0
    // each usable id is its own chunk: 2 + 5.
    const ForestLeaves leaves{{3, 7, -1, 5}, {-2, 1, 2}, {0, 1, 2, 3, 4}, {}};
    const auto chunks = cut_leaf_chunks(leaves, 2);
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[0].ids, leaves[0].data());
    EXPECT_EQ(chunks[0].length, 2u);
    EXPECT_EQ(chunks[1].length, 2u);
    EXPECT_EQ(chunks[2].ids, leaves[2].data() + 2);
    EXPECT_EQ(chunks[3].ids, leaves[2].data() + 4);
    EXPECT_EQ(chunks[3].length, 1u);
    EXPECT_EQ(cut_leaf_chunks(leaves, 0).size(), 2u + 5u);
    // The leaf batch is max(64 * tasks, 128) chunks.
    EXPECT_EQ(leaf_batch_chunks(1), 128u);
    EXPECT_EQ(leaf_batch_chunks(2), 128u);
    EXPECT_EQ(leaf_batch_chunks(3), 192u);
    // The leaf capacity has a floor of 1024 and a ceiling of 1048576. Even UINT64_MAX inputs give
    // the ceiling rather than a wrapped product.
    EXPECT_EQ(leaf_update_capacity(128, 0, 1), 1024u);
    EXPECT_EQ(leaf_update_capacity(128, 30, 1), 128u * 900 / 2);
    EXPECT_EQ(leaf_update_capacity(128, 256, 1), 1048576u);
    EXPECT_EQ(leaf_update_capacity(UINT64_MAX, UINT64_MAX, 1), 1048576u);
}

// Scoring patterns: four-row calls exactly for whole groups of consecutive partners.
TEST(LeafUpdates, GroupsFourConsecutivePartnersFromDim32) {
    for (std::size_t dim : {31u, 32u}) {
        std::vector<float> data(6 * dim, 0.0f);
        // Row r holds r * r in coordinate 0, so pair (i, j) has distance j*j - i*i exactly. The
        // empty 2-slot heap keeps all 15 pairs.
        for (int r = 0; r < 6; ++r) data[r * dim] = static_cast<float>(r * r);
        RecordingKernel::base = data.data();
        RecordingKernel::dim = dim;
        RecordingKernel::log.clear();
        const std::vector<std::int32_t> ids{0, 1, 2, 3, 4, 5};
        const LeafChunk chunk{ids.data(), ids.size()};
        NeighborHeap heap(6, 2);
        const auto list = generate_leaf_updates<RecordingKernel>({&chunk, 1}, 0, 1, 1024, data, dim, heap);
        ASSERT_EQ(list.size(), 15u);
        std::size_t at = 0;
        for (int i = 0; i < 6; ++i)
            for (int j = i + 1; j < 6; ++j, ++at) {
                EXPECT_EQ(list[at].p, i);
                EXPECT_EQ(list[at].q, j);
                EXPECT_EQ(list[at].distance, static_cast<float>(j * j - i * i));
            }
        // From dim 32, each run of four consecutive partners becomes one four-row call: 0 gets
        // g1234 then s5, and 1 gets g2345. Fewer than four remaining partners are scored singly.
        // At dim 31, every pair is a single call.
        if (dim == 32)
            EXPECT_EQ(RecordingKernel::log, "g1234 s5 g2345 s3 s4 s5 s4 s5 s5 ");
        else
            EXPECT_EQ(RecordingKernel::log, "s1 s2 s3 s4 s5 s2 s3 s4 s5 s3 s4 s5 s4 s5 s5 ");
    }
}

TEST(LocalJoin, WindowsSkipInvalidEntriesAndSegmentsNeverMix) {
    const std::size_t dim = 32;
    std::vector<float> data(10 * dim, 0.0f);
    for (int r = 0; r < 10; ++r) data[r * dim] = static_cast<float>(r);
    RecordingKernel::base = data.data();
    RecordingKernel::dim = dim;
    NeighborHeap heap(10, 3);
    // One bucket, with vertex range [0, 1) and 10 rows per partition, so every update lands in
    // bucket 0.
    UpdateBuckets buckets{BucketList(1)};
    {
        // Old row x, a, y, z, u: x singly, a skipped, y z u singly.
        const std::vector<std::int32_t> nw{1, -1, -1, -1, -1}, od{2, 1, 3, 4, 5};
        const CandidateRows rows{nw.data(), od.data(), 1, 5};
        RecordingKernel::log.clear();
        generate_updates<RecordingKernel>(buckets, 0, 1, rows, data, dim, heap, 10);
        EXPECT_EQ(RecordingKernel::log, "s2 s3 s4 s5 ");
        ASSERT_EQ(buckets.buckets[0].size(), 4u);
        // The last update pairs 1 with 5 at |1 - 5| = 4.
        EXPECT_EQ(buckets.buckets[0][3], (GraphUpdate{1, 5, 4.0f}));
    }
    {
        const std::vector<std::int32_t> nw{1, 2, 3, 4, 5, 6}, od{7, 8, -1, 9, 6, 1};
        const CandidateRows rows{nw.data(), od.data(), 1, 6};
        RecordingKernel::log.clear();
        // The bucket is cleared, so after this block it holds only this row's updates, which the
        // dim-31 run below must equal.
        buckets.buckets[0].clear();
        generate_updates<RecordingKernel>(buckets, 0, 1, rows, data, dim, heap, 10);
        EXPECT_EQ(RecordingKernel::log,
                  // a=1: new 2..6 (g + tail), old 7 8 9 6 (1 skipped, windows broken)
                  "g2345 s6 s7 s8 s9 s6 "
                  // a=2: new 3..6 as one group, old 7 8 9 6 1
                  "g3456 s7 s8 s9 s6 s1 "
                  "s4 s5 s6 s7 s8 s9 s6 s1 "
                  "s5 s6 s7 s8 s9 s6 s1 "
                  "s6 s7 s8 s9 s6 s1 "
                  // a=6: no new partner; old 6 skipped
                  "s7 s8 s9 s1 ");
    }
    {
        // dim 31: all singles, same updates.
        std::vector<float> narrow(10 * 31, 0.0f);
        for (int r = 0; r < 10; ++r) narrow[r * 31] = static_cast<float>(r);
        RecordingKernel::base = narrow.data();
        RecordingKernel::dim = 31;
        const std::vector<std::int32_t> nw{1, 2, 3, 4, 5, 6}, od{7, 8, -1, 9, 6, 1};
        const CandidateRows rows{nw.data(), od.data(), 1, 6};
        RecordingKernel::log.clear();
        UpdateBuckets single{BucketList(1)};
        // At dim 31 no grouping happens. The updates must still equal the grouped run's, so
        // grouping changes only the call pattern, not the results.
        generate_updates<RecordingKernel>(single, 0, 1, rows, narrow, 31, heap, 10);
        EXPECT_EQ(RecordingKernel::log.find('g'), std::string::npos);
        EXPECT_EQ(single.buckets[0], buckets.buckets[0]);
    }
}

// The keep tests on one pair at distance 4: leaf initialization keeps strictly below
// the larger worst distance, the local join also at equality; NaN worsts are ignored.
TEST(UpdateKeepTests, StrictForLeavesInclusiveForJoin) {
    struct Case {
        float wa, wc;
        bool leaf, join;
    };
    // Each case is the two worst distances (wa, wc) and whether the pair at distance 4 is kept by
    // leaf scoring (4 < max) and by the join (4 <= max). For example, (4, 3) is dropped by leaves
    // but kept by the join, and (3, NaN) is dropped by both.
    const Case cases[] = {{4, 3, false, true},     {3, 4, false, true},    {5, 3, true, true},
                          {kNaN, 5, true, true},   {kNaN, 4, false, true}, {4, kNaN, false, true},
                          {3, kNaN, false, false}, {kNaN, kNaN, false, false}, {kInf, 1, true, true}};
    // Rows: 0 at 0, 1 at 2 (squared distance 4), 2 is the vertex whose candidates they are.
    const std::vector<float> data{0.0f, 2.0f, 9.0f};
    for (const Case& c : cases) {
        NeighborHeap heap(3, 1);
        // Rows 0 and 1 each have one filled slot whose distance sets their worst. Row 2 is only
        // the vertex that owns the candidate rows.
        heap.indices = {2, 2, 0};
        heap.distances = {c.wa, c.wc, 1.0f};
        const std::vector<std::int32_t> ids{0, 1};
        const LeafChunk chunk{ids.data(), 2};
        const auto list = generate_leaf_updates<SqeuclideanKernel>({&chunk, 1}, 0, 1, 1024, data, 1, heap);
        EXPECT_EQ(list.size(), c.leaf ? 1u : 0u) << c.wa << " " << c.wc;

        const std::vector<std::int32_t> nw{0}, od{1};
        std::vector<std::int32_t> all_new(3, -1), all_old(3, -1);
        all_new[2] = nw[0];
        all_old[2] = od[0];
        const CandidateRows rows{all_new.data(), all_old.data(), 3, 1};
        UpdateBuckets b{BucketList(1)};
        // Scores only vertex 2, whose new row is {0} and old row is {1}, with 3 rows per
        // partition, so one bucket suffices.
        generate_updates<SqeuclideanKernel>(b, 2, 3, rows, data, 1, heap, 3);
        EXPECT_EQ(b.buckets[0].size(), c.join ? 1u : 0u) << c.wa << " " << c.wc;
    }
    // NaN and +inf distances.
    const std::vector<float> odd{0.0f, kNaN, kInf, 1.0f};
    NeighborHeap empty(4, 2);
    const std::vector<std::int32_t> ids{0, 1, 2};
    const LeafChunk chunk{ids.data(), 3};
    const auto list = generate_leaf_updates<SqeuclideanKernel>({&chunk, 1}, 0, 1, 1024, odd, 1, empty);
    EXPECT_TRUE(list.empty());  // NaN, +inf, NaN: none below +inf
    std::vector<std::int32_t> nw{0, 2, -1, -1}, od(4 * 2, -1);
    nw.resize(8, -1);
    // Moves {0, 2} from the first slots into slots 6 and 7, which is vertex 3's row when K = 2.
    // All old rows stay empty.
    std::swap(nw[0], nw[6]);
    std::swap(nw[1], nw[7]);  // vertex 3's new row: 0, 2
    const CandidateRows rows{nw.data(), od.data(), 4, 2};
    UpdateBuckets b{BucketList(1)};
    generate_updates<SqeuclideanKernel>(b, 3, 4, rows, odd, 1, empty, 4);
    ASSERT_EQ(b.buckets[0].size(), 1u);  // +inf <= +inf passes
    EXPECT_EQ(b.buckets[0][0].distance, kInf);
    // Rows without slots keep nothing.
    NeighborHeap slotless(4, 0);
    // With zero slots per row, leaf scoring keeps no pair, even one that would pass the keep test.
    EXPECT_TRUE(generate_leaf_updates<SqeuclideanKernel>({&chunk, 1}, 0, 1, 1024, odd, 1, slotless).empty());
}

TEST(LocalJoin, RoutesCrossPartitionUpdatesToBothBucketsAndCountsBothRows) {
    // Vertex 4's only pair is rows 0 and 3, at (0 - 7)^2 = 49. With 3 rows per partition, row 0
    // falls in partition 0 and row 3 in partition 1, so the update is copied into both buckets.
    const std::vector<float> data{0.0f, 1.0f, 5.0f, 7.0f, 3.0f};
    NeighborHeap heap(5, 2);
    // Vertex 4's new row: 0, 3 (partitions 0 and 1 with R = 3).
    std::vector<std::int32_t> nw(5 * 2, -1), od(5 * 2, -1);
    nw[8] = 0;
    nw[9] = 3;
    const CandidateRows rows{nw.data(), od.data(), 5, 2};
    std::vector<UpdateBuckets> tasks(2);
    tasks[0].buckets.resize(2);
    generate_updates<SqeuclideanKernel>(tasks[0], 4, 5, rows, data, 1, heap, 3);
    ASSERT_EQ(tasks[0].buckets[0].size(), 1u);
    ASSERT_EQ(tasks[0].buckets[1].size(), 1u);
    EXPECT_EQ(tasks[0].buckets[0][0], (GraphUpdate{0, 3, 49.0f}));
    EXPECT_EQ(tasks[0].buckets[1][0], tasks[0].buckets[0][0]);
    WorkerPool pool(2);
    // Application counts the push into row 0 and the push into row 3, giving 2. Both rows then
    // list each other.
    EXPECT_EQ(pool.execute([&] { return apply_updates(heap, 3, 2, tasks); }), 2u);
    EXPECT_EQ(heap.indices[0 * 2 + 1], 3);
    EXPECT_EQ(heap.indices[3 * 2 + 1], 0);
    // Applying the same buckets again inserts nothing (duplicates).
    EXPECT_EQ(pool.execute([&] { return apply_updates(heap, 3, 2, tasks); }), 0u);
}

// Runs leaf initialization on a pool of the given size into a heap with 10 slots per row. singles
// wraps the kernel in SinglesOnly to force single-pair scoring, and slice_max_pairs defaults to
// the engine's own cap.
NeighborHeap leaf_initialized(std::size_t threads, const std::vector<float>& data, std::uint64_t n,
                              std::uint64_t dim, const ForestLeaves& leaves, std::uint64_t leaf_size, bool singles,
                              std::uint64_t slice_max_pairs = LEAF_SLICE_MAX_PAIRS) {
    WorkerPool pool(static_cast<int>(threads));
    return pool.execute([&] {
        NeighborHeap heap(n, 10);
        if (singles)
            initialize_from_leaves<SinglesOnly<SqeuclideanKernel>>(heap, leaves, leaf_size, data, n, dim,
                                                                   slice_max_pairs);
        else
            initialize_from_leaves<SqeuclideanKernel>(heap, leaves, leaf_size, data, n, dim, slice_max_pairs);
        return heap;
    });
}

TEST(LeafUpdates, HeapIsTheSameForOneAndTwoThreadsAndForGroupedScoring) {
    const std::uint64_t n = 700, dim = 40;
    const auto data = random_data(n, dim, 7);
    // About 5 x 700 / 12 chunks: several batches of 128.
    const auto leaves = random_leaves(n, 5, 24, 11);
    const NeighborHeap one = leaf_initialized(1, data, n, dim, leaves, 12, false);
    const NeighborHeap two = leaf_initialized(2, data, n, dim, leaves, 12, false);
    const NeighborHeap singles = leaf_initialized(1, data, n, dim, leaves, 12, true);
    EXPECT_TRUE(same_heap(one, two));
    EXPECT_TRUE(same_heap(one, singles));
    // Batches cut into slices against the worst distances from before the batch: the
    // same heap, with routed application (8 partitions) and without (2).
    EXPECT_TRUE(same_heap(one, leaf_initialized(1, data, n, dim, leaves, 12, false, 100)));
    EXPECT_TRUE(same_heap(two, leaf_initialized(2, data, n, dim, leaves, 12, false, 1)));
    EXPECT_TRUE(same_heap(leaf_initialized(8, data, n, dim, leaves, 12, false),
                          leaf_initialized(8, data, n, dim, leaves, 12, false, 300)));
    // Every row got neighbours and every accepted entry is flagged new.
    for (std::uint64_t r = 0; r < n; ++r) EXPECT_GE(one.indices[r * 10 + 0], -1);
    std::size_t filled = 0;
    // Each filled slot must carry flag 1. Overall, more than five of the ten slots per row must be
    // filled on average.
    for (std::size_t s = 0; s < one.indices.size(); ++s)
        if (one.indices[s] >= 0) {
            ++filled;
            EXPECT_EQ(one.flags[s], 1);
        }
    EXPECT_GT(filled, n * 5);
    // leaf_size 0: one id per chunk, no pair.
    const NeighborHeap none = leaf_initialized(2, data, n, dim, leaves, 0, false);
    EXPECT_TRUE(same_heap(none, NeighborHeap(n, 10)));
}

TEST(LeafUpdates, RoutedApplicationEqualsScanningEveryList) {
    const std::uint64_t n = 500, dim = 6, T = 8;
    const auto data = random_data(n, dim, 17);
    const auto leaves = random_leaves(n, 4, 30, 19);
    const auto chunks = cut_leaf_chunks(leaves, 15);
    NeighborHeap scanned(n, 7);
    // Leave some rows full first, so that pushes are refused too.
    for (std::uint64_t r = 0; r < n; r += 3)
        for (std::uint64_t j = 1; j <= 7; ++j) scanned.push(r, static_cast<std::int32_t>((r + j * 37) % n), 0.5f * j);
    NeighborHeap routed_heap = scanned;
    std::vector<std::vector<GraphUpdate>> lists;
    // All T lists are generated against the heap before anything is applied. Both heaps are
    // identical at that point, so both application paths start from the same state.
    for (std::uint64_t t = 0; t < T; ++t)
        lists.push_back(generate_leaf_updates<SqeuclideanKernel>(chunks, t, T, 1024, data, dim, scanned));
    // With R = ceil(500 / 8) = 63 rows per partition, there are 8 partitions, one per task.
    const std::uint64_t R = (n + T - 1) / T;
    std::vector<RoutedLeafUpdates> routed;
    for (const auto& l : lists) routed.push_back(route_leaf_updates(l, R, T));
    WorkerPool pool(static_cast<int>(T));
    pool.execute([&] {
        apply_leaf_updates(scanned, lists, T, R, n);
        apply_routed_leaf_updates(routed_heap, routed, R, T, n);
    });
    EXPECT_TRUE(same_heap(scanned, routed_heap));
    // An update whose ends lie in two partitions sits in both groups, otherwise once.
    const std::vector<GraphUpdate> one{{1, 2, 1.0f}, {1, 7, 2.0f}, {9, 3, 3.0f}};
    // With R = 4 and 3 partitions: (1, 2) lies only in partition 0, while (1, 7) spans partitions
    // 0 and 1 and (9, 3) spans 2 and 0. So partition 0 gets all three in list order, and
    // partitions 1 and 2 get one each, giving offsets {0, 3, 4, 5}.
    const RoutedLeafUpdates r = route_leaf_updates(one, 4, 3);
    EXPECT_EQ(r.offsets, (std::vector<std::uint64_t>{0, 3, 4, 5}));
    EXPECT_EQ(r.entries, (std::vector<GraphUpdate>{{1, 2, 1.0f}, {1, 7, 2.0f}, {9, 3, 3.0f}, {1, 7, 2.0f}, {9, 3, 3.0f}}));
}

TEST(LeafUpdates, MoreTasksThanChunksAndAnIdOutsideTheData) {
    const std::uint64_t n = 6, dim = 2;
    const auto data = random_data(n, dim, 3);
    const ForestLeaves leaves{{0, 1, 2}, {3, 4, 5}};
    const NeighborHeap one = leaf_initialized(1, data, n, dim, leaves, 8, false);
    // Sixteen tasks over only two chunks must give the same heap as one task.
    const NeighborHeap many = leaf_initialized(16, data, n, dim, leaves, 8, false);
    EXPECT_TRUE(same_heap(one, many));
    // Id 6 equals n, so it lies outside the data. Initialization must throw InternalFailure, and
    // the throw must reach the caller through pool.execute.
    const ForestLeaves bad{{0, 6}};
    WorkerPool pool(2);
    EXPECT_THROW(pool.execute([&] {
        NeighborHeap heap(n, 2);
        initialize_from_leaves<SqeuclideanKernel>(heap, bad, 8, data, n, dim);
    }),
                 InternalFailure);
}

// Random candidate rows over a heap, with empty slots anywhere and ids shared between
// the new and the old row.
struct JoinFixture {
    std::uint64_t n, dim, k, K;
    std::vector<float> data;
    NeighborHeap heap;
    std::vector<std::int32_t> nw, od;

    JoinFixture(std::uint64_t n_, std::uint64_t dim_, std::uint64_t k_, std::uint64_t K_, std::uint64_t seed)
        : n(n_), dim(dim_), k(k_), K(K_), data(random_data(n_, dim_, seed)), heap(n_, k_), nw(n_ * K_), od(n_ * K_) {
        SeededGenerator g = seed_generator_from_u64(seed + 1);
        // About one slot in five is empty, and a drawn id equal to the vertex itself also becomes
        // -1, so no row lists its own vertex.
        auto pick = [&](std::uint64_t v) -> std::int32_t {
            if (g.uniform_index(5) == 0) return -1;
            std::int32_t id = static_cast<std::int32_t>(g.uniform_index(n));
            return id == static_cast<std::int32_t>(v) ? -1 : id;
        };
        for (std::uint64_t v = 0; v < n; ++v)
            for (std::uint64_t j = 0; j < K; ++j) {
                nw[v * K + j] = pick(v);
                // Every third old slot copies a valid new id, giving the shared ids the join must
                // skip.
                od[v * K + j] = (j % 3 == 0 && nw[v * K + j] >= 0) ? nw[v * K + j] : pick(v);
            }
        // A partly filled heap, so that worst distances vary between rows.
        for (std::uint64_t v = 0; v < n; ++v)
            for (std::uint64_t j = 0; j + 2 < k; ++j) {
                const std::uint64_t u = g.uniform_index(n);
                if (u == v) continue;
                heap.push(v, static_cast<std::int32_t>(u),
                          SqeuclideanKernel::distance(&data[v * dim], &data[u * dim], dim));
            }
    }

    // Each run copies the fixture's heap, so one fixture serves every thread count and kernel. It
    // returns the resulting heap and the phase's update count.
    template <class Kernel>
    std::pair<NeighborHeap, std::uint64_t> run(int threads) const {
        WorkerPool pool(threads);
        return pool.execute([&] {
            NeighborHeap h = heap;
            const CandidateRows rows{nw.data(), od.data(), n, K};
            const UpdatePhaseResult r = run_update_phase<Kernel>(h, rows, data, dim, K);
            return std::make_pair(std::move(h), r.updates);
        });
    }
};

TEST(LocalJoin, UpdatePhaseIsIndependentOfThreadCount) {
    // Two blocks (16384 + 3616 vertices).
    const JoinFixture f(20000, 3, 6, 5, 21);
    const auto [h1, c1] = f.run<SqeuclideanKernel>(1);
    EXPECT_GT(c1, 20000u);
    for (int t : {3, 8}) {
        const auto [ht, ct] = f.run<SqeuclideanKernel>(t);
        EXPECT_EQ(ct, c1) << t;
        EXPECT_TRUE(same_heap(ht, h1)) << t;
    }
    // Fewer vertices than tasks.
    const JoinFixture tiny(5, 2, 3, 4, 5);
    const auto [a1, n1] = tiny.run<SqeuclideanKernel>(1);
    // Five vertices over eight tasks must match a single task in both heap bytes and update count.
    const auto [a8, n8] = tiny.run<SqeuclideanKernel>(8);
    EXPECT_EQ(n1, n8);
    EXPECT_TRUE(same_heap(a1, a8));
}

TEST(LocalJoin, GroupedScoringEqualsSingleScoring) {
    // At dimensions 40 and 36, both at least 32, the plain kernel can take four-row calls. The
    // SinglesOnly wrapper forces every score through single-pair calls, so heap bytes and counts
    // must agree between the two.
    const JoinFixture f(1500, 40, 8, 8, 5);
    const auto [grouped, cg] = f.run<SqeuclideanKernel>(3);
    const auto [single, cs] = f.run<SinglesOnly<SqeuclideanKernel>>(3);
    EXPECT_EQ(cg, cs);
    EXPECT_TRUE(same_heap(grouped, single));
    for (auto kernel_case : {0, 1}) {
        JoinFixture g(600, 36, 6, 6, 9 + kernel_case);
        for (auto& x : g.data) x = std::fabs(x) * 0.2f;  // positive dot products
        const auto a = kernel_case == 0 ? g.run<DotLogKernel>(2) : g.run<CosineDirectKernel>(2);
        const auto b = kernel_case == 0 ? g.run<SinglesOnly<DotLogKernel>>(2) : g.run<SinglesOnly<CosineDirectKernel>>(2);
        EXPECT_EQ(a.second, b.second);
        EXPECT_TRUE(same_heap(a.first, b.first));
    }
}

}  // namespace
}  // namespace quelm
