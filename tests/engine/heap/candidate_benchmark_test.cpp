/*
 * Checks candidates_of_graph, which copies an n-by-k neighbor graph given as three strided arrays
 * (ids, distances, flags) into a NeighborHeap and builds new and old candidate sets with
 * max_candidates slots per point. Results are compared with build_candidates_standalone on the
 * same heap with a generator seeded by 42, across dense, column-major, row-strided and
 * row-reversed views, and across empty shapes. The last test pins the out-of-bounds message raised
 * while copying when an array is too small, an id names no row, or max_candidates is 0 with a
 * non-negative id present.
 */
#include "heap/candidate_benchmark.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/seeded_generator.hpp"
#include "core/worker_pool.hpp"
#include "heap/candidate_building.hpp"
#include "test_support/failure_text.hpp"

namespace quelm {
namespace {

using test_support::failure_text;

// A dense row-major n×k graph in which entry (i, j) sits at i * k + j in each array.
struct Graph {
    std::size_t n, k;
    std::vector<std::int32_t> ids;
    std::vector<float> distances;
    std::vector<std::uint8_t> flags;
};

Graph random_graph(std::size_t n, std::size_t k, std::uint32_t seed) {
    std::mt19937 gen(seed);
    Graph g{n, k, std::vector<std::int32_t>(n * k), std::vector<float>(n * k), std::vector<std::uint8_t>(n * k)};
    // Ids start at -2 so that rows hold negative slots, and flags take 0, 1 or 2 so that more than
    // one non-zero value appears.
    std::uniform_int_distribution<int> id(-2, static_cast<int>(n) - 1);
    std::uniform_int_distribution<int> flag(0, 2);
    std::uniform_real_distribution<float> dist(0.0f, 4.0f);
    for (std::size_t e = 0; e < n * k; ++e) {
        g.ids[e] = id(gen);
        g.distances[e] = dist(gen);
        g.flags[e] = static_cast<std::uint8_t>(flag(gen));
    }
    return g;
}

// Wraps the dense arrays as rows×cols views and builds candidates with K slots per point.
CandidateSets run(const Graph& g, std::uint64_t K) {
    const auto rows = static_cast<std::int64_t>(g.n), cols = static_cast<std::int64_t>(g.k);
    return candidates_of_graph(dense_view(g.ids.data(), {rows, cols}), dense_view(g.distances.data(), {rows, cols}),
                               dense_view(g.flags.data(), {rows, cols}), K);
}

// The copy leaves the slots as given, and the result is candidate building with seed
// 42 on that heap, for the sequential (100 points) and the parallel (300 points) form.
TEST(CandidateBenchmark, IsCandidateBuildingOnTheCopiedHeapWithSeed42) {
    // Both sizes run inside a four-thread arena.
    oneapi::tbb::task_arena arena(4);
    arena.execute([] {
        for (std::size_t n : {100u, 300u}) {
            const Graph g = random_graph(n, 6, static_cast<std::uint32_t>(n));
            NeighborHeap heap = NeighborHeap::create(n, 6);
            heap.indices = g.ids;
            heap.distances = g.distances;
            heap.flags = g.flags;
            SeededGenerator generator = seed_generator_from_u64(42);
            // The reference heap is filled by hand and built with a fresh seed-42 generator, so
            // equality shows the benchmark copies the slots as given and seeds the same way.
            const CandidateSets want = build_candidates_standalone(heap, 5, generator);
            const CandidateSets got = run(g, 5);
            EXPECT_EQ(got.new_candidates, want.new_candidates) << n;
            EXPECT_EQ(got.old_candidates, want.old_candidates) << n;
            // A second run must give the same sets, so nothing random carries over between calls.
            const CandidateSets again = run(g, 5);
            EXPECT_EQ(again.new_candidates, got.new_candidates) << n;
            EXPECT_EQ(again.old_candidates, got.old_candidates) << n;

            // Any non-zero flag byte is "new"; distances take no part.
            Graph other = g;
            for (auto& f : other.flags) f = f != 0 ? 7 : 0;
            // Negating every distance would reorder anything sorted by distance, so an unchanged
            // result shows that distances are not used.
            for (auto& d : other.distances) d = -d;
            const CandidateSets same = run(other, 5);
            EXPECT_EQ(same.new_candidates, got.new_candidates) << n;
            EXPECT_EQ(same.old_candidates, got.old_candidates) << n;
        }
    });
}

TEST(CandidateBenchmark, ReadsStridedAndColumnMajorArraysByLogicalIndex) {
    const Graph g = random_graph(30, 4, 9);
    // ids column-major, distances every other row of a taller array, flags with a
    // reversed row order and one extra column.
    std::vector<std::int32_t> ids_f(30 * 4);
    for (std::size_t i = 0; i < 30; ++i)
        for (std::size_t j = 0; j < 4; ++j) ids_f[i + 30 * j] = g.ids[i * 4 + j];
    std::vector<float> tall(60 * 4, 99.0f);
    for (std::size_t i = 0; i < 30; ++i)
        for (std::size_t j = 0; j < 4; ++j) tall[(2 * i) * 4 + j] = g.distances[i * 4 + j];
    std::vector<std::uint8_t> wide(30 * 5, 0);
    for (std::size_t i = 0; i < 30; ++i)
        for (std::size_t j = 0; j < 4; ++j) wide[(29 - i) * 5 + j] = g.flags[i * 4 + j];
    const std::int64_t shape[] = {30, 4};
    // Strides are in bytes: ids_f holds (i, j) at element i + 30j, which is byte 4i + 120j.
    const std::int64_t ids_strides[] = {4, 120};
    // Logical row i is tall row 2i, at byte 32i + 4j, so the 99.0 padding rows must never be read.
    const std::int64_t dist_strides[] = {32, 4};
    const std::int64_t wide_shape[] = {30, 5};
    // The flag view starts at the last row of wide and steps back 5 bytes per row, so logical row
    // i reads wide row 29 - i. Only the first four of its five columns match the graph.
    const std::int64_t flag_strides[] = {-5, 1};
    const StridedArray<std::int32_t> ids(ids_f.data(), shape, ids_strides);
    const StridedArray<float> distances(tall.data(), shape, dist_strides);
    const StridedArray<std::uint8_t> flags(wide.data() + 29 * 5, wide_shape, flag_strides);

    // The copied heap must equal the dense graph whatever the source layout.
    const NeighborHeap heap = copy_graph_for_candidates(ids, distances, flags, 3);
    EXPECT_EQ(heap.indices, g.ids);
    EXPECT_EQ(heap.distances, g.distances);
    EXPECT_EQ(heap.flags, g.flags);
    const CandidateSets got = candidates_of_graph(ids, distances, flags, 3);
    const CandidateSets want = run(g, 3);
    EXPECT_EQ(got.new_candidates, want.new_candidates);
    EXPECT_EQ(got.old_candidates, want.old_candidates);
}

TEST(CandidateBenchmark, EmptyShapesAndWideCandidateRows) {
    Graph g = random_graph(5, 2, 1);
    const CandidateSets no_points =
        candidates_of_graph(dense_view(g.ids.data(), {0, 2}), dense_view(g.distances.data(), {0, 2}),
                            dense_view(g.flags.data(), {0, 2}), 4);
    // Zero rows give zero points and no slots.
    EXPECT_EQ(no_points.n_points, 0u);
    EXPECT_TRUE(no_points.new_candidates.empty());
    // No columns: the other arrays are not read, even when they are smaller.
    const CandidateSets no_columns =
        candidates_of_graph(dense_view(g.ids.data(), {5, 0}), dense_view(g.distances.data(), {0, 0}),
                            dense_view(g.flags.data(), {1, 0}), 4);
    // The output has n_points * max_candidates = 5 * 4 = 20 slots, all -1 because no column holds
    // an id.
    EXPECT_EQ(no_columns.new_candidates, std::vector<std::int32_t>(20, -1));
    EXPECT_EQ(no_columns.old_candidates, std::vector<std::int32_t>(20, -1));
    // max_candidates above n_neighbors is kept: unfilled slots stay -1.
    for (auto& u : g.ids) u = 1;
    for (auto& f : g.flags) f = 1;
    // Every slot holds id 1 flagged as new, and max_candidates 9 exceeds the 2 columns, so there
    // are 5 * 9 = 45 slots and no old candidates.
    const CandidateSets wide = run(g, 9);
    ASSERT_EQ(wide.new_candidates.size(), 45u);
    EXPECT_EQ(wide.old_candidates, std::vector<std::int32_t>(45, -1));
    int filled = 0;
    for (std::int32_t u : wide.new_candidates) filled += u >= 0;
    EXPECT_EQ(filled, 4 + 5);  // rows 0, 2, 3, 4 hold 1; row 1 holds 0 to 4 (1 proposes itself)
}

TEST(CandidateBenchmark, CopyFailsBeforeAnyCandidateRowIsReached) {
    std::vector<std::int32_t> ids = {1, 0, -1, 1};
    std::vector<float> distances(8, 1.0f);
    std::vector<std::uint8_t> flags(8, 1);
    const auto id_view = dense_view(ids.data(), {2, 2});
    // Runs candidates_of_graph on the fixed 2×2 ids with the given views and returns the failure
    // message.
    auto copy = [&](StridedArray<float> d, StridedArray<std::uint8_t> f, std::uint64_t K) {
        return failure_text([&] { (void)candidates_of_graph(id_view, d, f, K); });
    };
    // Too few rows or columns in either array.
    EXPECT_EQ(copy(dense_view(distances.data(), {1, 2}), dense_view(flags.data(), {2, 2}), 2),
              "index out of bounds: the len is 1 but the index is 1");
    EXPECT_EQ(copy(dense_view(distances.data(), {2, 2}), dense_view(flags.data(), {1, 2}), 2),
              "index out of bounds: the len is 1 but the index is 1");
    EXPECT_EQ(copy(dense_view(distances.data(), {2, 1}), dense_view(flags.data(), {2, 2}), 2),
              "index out of bounds: the len is 1 but the index is 1");
    EXPECT_EQ(copy(dense_view(distances.data(), {2, 2}), dense_view(flags.data(), {2, 1}), 2),
              "index out of bounds: the len is 1 but the index is 1");
    // An id naming no row, and ids with candidate rows of no slot.
    std::vector<std::int32_t> far = {1, 2, -1, -1};
    // Id 2 indexes row 2 of a two-row graph.
    EXPECT_EQ(failure_text([&] {
                  (void)candidates_of_graph(dense_view(far.data(), {2, 2}), dense_view(distances.data(), {2, 2}),
                                            dense_view(flags.data(), {2, 2}), 2);
              }),
              "index out of bounds: the len is 2 but the index is 2");
    // With max_candidates 0, the first non-negative id has no slot, so index 0 of a length-0 row
    // fails.
    EXPECT_EQ(copy(dense_view(distances.data(), {2, 2}), dense_view(flags.data(), {2, 2}), 0),
              "index out of bounds: the len is 0 but the index is 0");
    // max_candidates 0 is fine when every id is negative.
    std::vector<std::int32_t> empty_ids(4, -1);
    const CandidateSets none = candidates_of_graph(dense_view(empty_ids.data(), {2, 2}),
                                                   dense_view(distances.data(), {2, 2}),
                                                   dense_view(flags.data(), {2, 2}), 0);
    EXPECT_TRUE(none.new_candidates.empty());
}

}  // namespace
}  // namespace quelm
