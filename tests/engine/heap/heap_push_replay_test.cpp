/*
 * Tests replay_heap_pushes and replay_heap_pushes_keeping_table against model_replay, which redoes
 * the pushes with model_push. For each iteration the model starts a fresh table of n rows of m
 * slots. For each non-negative proposal u at (v, j) it pushes u into row v with priority (it, v,
 * j, 0) and v into row u with (it, v, j, 1). The model returns the last iteration's table and
 * counts every push call, refused or not. Further tests cover counts and reads skipped when loops
 * do not run, the refusal rules, the failure text for the first out-of-range access, and
 * column-major strided inputs.
 */
#include "heap/heap_push_replay.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "heap_push_model.hpp"
#include "test_support/failure_text.hpp"

namespace quelm {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();

using heap_test::model_push;
using test_support::failure_text;

HeapPushTable model_replay(std::size_t n, std::size_t k, std::size_t m, std::size_t iters,
                           const std::vector<std::int32_t>& idx, const std::vector<float>& pri) {
    HeapPushTable t;
    for (std::size_t it = 0; it < iters; ++it) {
        // Each iteration reassigns the table, so only the last iteration's rows are returned while
        // pushes add up over all of them.
        t.priorities.assign(n * m, INF);
        t.indices.assign(n * m, -1);
        for (std::size_t v = 0; v < n; ++v)
            for (std::size_t j = 0; j < k; ++j) {
                const std::int32_t u = idx[v * k + j];
                if (u < 0) continue;
                // Offset of (it, v, j, 0) in a dense iters by n by k by 2 array. For example, it =
                // 1, v = 2, j = 3 with n = 40, k = 9 gives ((40 + 2) * 9 + 3) * 2 = 762.
                const std::size_t base = ((it * n + v) * k + j) * 2;
                model_push(&t.priorities[v * m], &t.indices[v * m], m, u, pri[base]);
                model_push(&t.priorities[u * m], &t.indices[u * m], m, static_cast<std::int32_t>(v), pri[base + 1]);
                // Counted whether or not either row changed.
                t.pushes += 2;
            }
    }
    return t;
}

TEST(HeapPushReplay, AgreesWithThePlainModelForNarrowAndWideRows) {
    std::mt19937 gen(7);
    // Row widths from one slot up to 21 cover narrow and wide rows.
    for (std::size_t m : {1u, 2u, 3u, 7u, 16u, 21u}) {
        const std::size_t n = 40, k = 9, iters = 3;
        std::vector<std::int32_t> idx(n * k);
        // Ids start at -3, so some proposals are skipped.
        std::uniform_int_distribution<int> id(-3, static_cast<int>(n) - 1);
        for (auto& u : idx) u = id(gen);
        // Coarse priorities, so that ties with the root and between children occur.
        std::vector<float> pri(iters * n * k * 2);
        std::uniform_int_distribution<int> level(0, 7);
        // About one priority in eight is +inf; the rest are eighths from 0 to 7/8. level is drawn
        // a second time for the value itself.
        for (auto& p : pri) p = level(gen) == 7 ? INF : static_cast<float>(level(gen)) / 8.0f;
        const HeapPushTable got = replay_heap_pushes_keeping_table(n, k, m, iters, dense_view(idx.data(), {40, 9}),
                                                                   dense_view(pri.data(), {3, 40, 9, 2}));
        const HeapPushTable want = model_replay(n, k, m, iters, idx, pri);
        EXPECT_EQ(got.pushes, want.pushes) << m;
        EXPECT_EQ(got.indices, want.indices) << m;
        EXPECT_EQ(got.priorities, want.priorities) << m;
        EXPECT_EQ(replay_heap_pushes(n, k, m, iters, dense_view(idx.data(), {40, 9}),
                                     dense_view(pri.data(), {3, 40, 9, 2})),
                  want.pushes);
    }
}

TEST(HeapPushReplay, CountsCallsAndSkipsTheArraysWhenNothingRuns) {
    // 5 non-negative entries, 3 iterations: 30 calls, whether or not a push changed a row.
    std::vector<std::int32_t> idx = {1, -1, 1, 0, -5, 2, 2, 2, -1};
    std::vector<float> pri(3 * 3 * 3 * 2, 0.5f);
    // Six non-negative ids here, so 6 × 2 pushes × 3 iterations = 36.
    EXPECT_EQ(replay_heap_pushes(3, 3, 2, 3, dense_view(idx.data(), {3, 3}), dense_view(pri.data(), {3, 3, 3, 2})), 36u);
    std::vector<std::int32_t> five = {1, -1, 1, 0, -5, 2, 2, -1, -1};
    EXPECT_EQ(replay_heap_pushes(3, 3, 2, 3, dense_view(five.data(), {3, 3}), dense_view(pri.data(), {3, 3, 3, 2})), 30u);

    // Nothing is read when the loop does not run, nor priorities at negative proposals.
    std::vector<std::int32_t> none;
    std::vector<float> no_priorities;
    const auto empty_idx = dense_view(none.data(), {0, 0});
    const auto empty_pri = dense_view(no_priorities.data(), {0, 0, 0, 0});
    EXPECT_EQ(replay_heap_pushes(0, 4, 1, 5, empty_idx, empty_pri), 0u);
    EXPECT_EQ(replay_heap_pushes(4, 0, 1, 5, empty_idx, empty_pri), 0u);
    EXPECT_EQ(replay_heap_pushes(4, 4, 1, 0, empty_idx, empty_pri), 0u);
    std::vector<std::int32_t> negative(6, -1);
    // m = 0 with only negative ids: no push happens and no priority is read.
    EXPECT_EQ(replay_heap_pushes(2, 3, 0, 4, dense_view(negative.data(), {2, 3}), empty_pri), 0u);
}

TEST(HeapPushReplay, RefusesRootTiesInfinityAndIndicesAlreadyInTheRow) {
    // Rows of one slot: (0, 1) enters row 0 and (0.5, 0) row 1; the smaller 0.25 for
    // index 1 is refused because row 0 holds 1 already, the reverse 0.5 ties the root,
    // and +inf never enters.
    std::vector<std::int32_t> idx = {1, 1, 1, -1, -1, -1};
    std::vector<float> pri = {0.5f, 0.5f, 0.25f, 0.5f, INF, INF};
    const HeapPushTable t = replay_heap_pushes_keeping_table(2, 3, 1, 1, dense_view(idx.data(), {2, 3}),
                                                             dense_view(pri.data(), {6}));
    // Refused pushes count too: 3 proposals × 2 directions.
    EXPECT_EQ(t.pushes, 6u);
    EXPECT_EQ(t.indices, (std::vector<std::int32_t>{1, 0}));
    EXPECT_EQ(t.priorities, (std::vector<float>{0.5f, 0.5f}));
}

TEST(HeapPushReplay, FailsAtTheFirstAccessOutsideAnArrayInLoopOrder) {
    std::vector<float> pri(64, 0.5f);
    struct Case {
        std::vector<std::int32_t> idx;
        std::uint64_t n, k, m;
        std::uint64_t n_pri;
        std::string text;
    };
    // Each case makes exactly one access go out of range; the message names the length of the
    // array read and the position asked for.
    const Case cases[] = {
        // test_indices shorter than n_vertices x k: the missing entry
        {{0, 1, 1}, 2, 2, 2, 64, "index out of bounds: the len is 3 but the index is 3"},
        // the forward priority of proposal 1 (position 2) beyond a 2-entry array
        {{-1, 0}, 1, 2, 2, 2, "index out of bounds: the len is 2 but the index is 2"},
        // a non-negative index with max_candidates 0
        {{-1, 0}, 1, 2, 0, 64, "index out of bounds: the len is 0 but the index is 0"},
        // the reverse priority (position 1) beyond a 1-entry array, before the row check
        {{5}, 1, 1, 1, 1, "index out of bounds: the len is 1 but the index is 1"},
        // the reverse row: an index equal to n_vertices
        {{0, 2}, 2, 1, 1, 64, "index out of bounds: the len is 2 but the index is 2"},
    };
    for (const Case& c : cases) {
        const auto indices = dense_view(c.idx.data(), {static_cast<std::int64_t>(c.idx.size())});
        const auto limited = dense_view(pri.data(), {static_cast<std::int64_t>(c.n_pri)});
        // The text of the failure raised by one iteration of the replay must match the case's
        // expected message, so the first bad access in loop order decides it.
        EXPECT_EQ(failure_text([&] { (void)replay_heap_pushes(c.n, c.k, c.m, 1, indices, limited); }), c.text);
    }
}

TEST(HeapPushReplay, ColumnMajorArraysGiveTheSameTableAsRowMajorCopies) {
    const std::size_t n = 6, k = 4, iters = 2, m = 3;
    std::mt19937 gen(3);
    std::vector<std::int32_t> idx(n * k);
    std::uniform_int_distribution<int> id(-1, static_cast<int>(n) - 1);
    for (auto& u : idx) u = id(gen);
    std::vector<float> pri(iters * n * k * 2);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (auto& p : pri) p = unit(gen);

    // Column-major copies: element (a, b) of idx at a + n b; (t, v, j, s) of pri at
    // t + iters (v + n (j + k s)).
    std::vector<std::int32_t> idx_f(n * k);
    for (std::size_t v = 0; v < n; ++v)
        for (std::size_t j = 0; j < k; ++j) idx_f[v + n * j] = idx[v * k + j];
    std::vector<float> pri_f(pri.size());
    for (std::size_t t = 0; t < iters; ++t)
        for (std::size_t v = 0; v < n; ++v)
            for (std::size_t j = 0; j < k; ++j)
                for (std::size_t s = 0; s < 2; ++s)
                    pri_f[t + iters * (v + n * (j + k * s))] = pri[((t * n + v) * k + j) * 2 + s];
    // Strides are in bytes: element steps 1 and 6 for idx, and 1, 2, 12 and 48 for pri, each times
    // four bytes.
    const std::int64_t idx_shape[] = {6, 4}, idx_strides[] = {4, 24};
    const std::int64_t pri_shape[] = {2, 6, 4, 2}, pri_strides[] = {4, 8, 48, 192};
    const HeapPushTable fortran = replay_heap_pushes_keeping_table(
        n, k, m, iters, StridedArray<std::int32_t>(idx_f.data(), idx_shape, idx_strides),
        StridedArray<float>(pri_f.data(), pri_shape, pri_strides));
    const HeapPushTable dense = replay_heap_pushes_keeping_table(n, k, m, iters, dense_view(idx.data(), {6, 4}),
                                                                 dense_view(pri.data(), {2, 6, 4, 2}));
    // The same logical elements read through different strides must give the same pushes and the
    // same table.
    EXPECT_EQ(fortran.pushes, dense.pushes);
    EXPECT_EQ(fortran.indices, dense.indices);
    EXPECT_EQ(fortran.priorities, dense.priorities);
}

}  // namespace
}  // namespace quelm
