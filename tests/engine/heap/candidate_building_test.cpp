/*
 * Tests the candidate-building engine against model_build, a direct sequential reading of its
 * rules, and checks the smaller pieces it uses: push_candidate and the presence test on one row,
 * the workspace reset helpers, and mark_sampled_as_old. Heaps come from random_heap, and builds
 * run inside a WorkerPool of T threads. The engine must match the model in candidate ids, cleared
 * heap flags and the generator state left behind. Further tests fix which path runs for given n
 * and T, how many draws each path takes, the delivery order of cross-chunk messages, the failure
 * raised for out-of-range ids, and that repeated builds keep the workspace's allocations.
 */
#include "heap/candidates.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/worker_pool.hpp"
#include "heap_push_model.hpp"

namespace quelm {
namespace {

using heap_test::model_push;

// Empty candidate slots hold this priority, so any finite priority passes the root test of a row
// that is not yet full.
constexpr float INF = std::numeric_limits<float>::infinity();

// ---------------------------------------------------------------------------------
// A literal, unoptimised model of candidate building: per-(source, destination)
// outboxes, a plain presence scan, sequential everything. The engine must agree with
// it bit for bit, for every T.

struct ModelResult {
    // n rows of K ids each, -1 in slots that received nothing.
    std::vector<std::int32_t> new_ids, old_ids;
    std::vector<std::uint8_t> flags;
    // The caller's generator after the build, compared with the engine's generator to check how
    // many draws were taken.
    SeededGenerator generator;
};

// Takes the generator by value and returns its final state, so the caller's copy is untouched.
// Both paths end with the same marking pass; they differ only in the order of pushes and where
// priorities come from.
ModelResult model_build(const NeighborHeap& heap, std::size_t K, SeededGenerator gen, std::size_t T) {
    const std::size_t n = heap.n_points, k = heap.n_neighbors;
    std::vector<std::int32_t> nid(n * K, -1), oid(n * K, -1);
    // Scratch priorities for the n by K rows; only the ids are returned, so the priorities decide
    // what stays but are never compared.
    std::vector<float> npr(n * K, INF), opr(n * K, INF);
    // Sends a proposal to the new or the old row according to the flag of the heap entry it came
    // from, in the forward and the reverse direction alike.
    auto push = [&](bool is_new, std::size_t row, std::int32_t id, float p) {
        if (is_new)
            model_push(npr.data() + row * K, nid.data() + row * K, K, id, p);
        else
            model_push(opr.data() + row * K, oid.data() + row * K, K, id, p);
    };
    // Sequential path, taken below 256 points or with a single thread. Each filled entry draws two
    // priorities, in heap order, so the generator advances by twice the number of filled slots.
    if (n < 256 || T < 2) {
        for (std::size_t v = 0; v < n; ++v)
            for (std::size_t j = 0; j < k; ++j) {
                const std::int32_t u = heap.indices[v * k + j];
                if (u < 0) continue;
                const bool is_new = heap.flags[v * k + j] != 0;
                // The forward priority is drawn before the reverse one; swapping the two draws
                // would change the rows.
                const float x1 = gen.unit_priority();
                push(is_new, v, u, x1);
                const float x2 = gen.unit_priority();
                push(is_new, u, static_cast<std::int32_t>(v), x2);
            }
    } else {
        // Chunk size rounded up. For example, n = 600 with T = 8 gives S = 75, and n = 300 with T
        // = 65535 gives S = 1, which leaves chunks 300 and up empty.
        const std::size_t S = (n + T - 1) / T;
        std::vector<std::uint64_t> seeds;
        // One seed per chunk is drawn from the caller's generator, empty chunks included, so this
        // path takes exactly T draws whatever n is.
        for (std::size_t c = 0; c < T; ++c) seeds.push_back(gen.next_u64());
        // outbox[(d, s)]: the messages of source chunk s for destination chunk d. Only
        // lists that receive a message exist, so that pools of thousands of threads fit;
        // the map's key order is the order of delivery.
        std::map<std::pair<std::size_t, std::size_t>, std::vector<CandidateMessage>> outbox;
        for (std::size_t c = 0; c < T; ++c) {
            const std::size_t start = c * S;
            // A chunk starting at or past n still used up its seed above but produces no pushes.
            if (start >= n) continue;
            const std::size_t end = std::min((c + 1) * S, n);
            // Each chunk has its own generator, so its priorities do not depend on which thread
            // runs it or when.
            SeededGenerator g = seed_generator_from_u64(seeds[c]);
            for (std::size_t v = start; v < end; ++v)
                for (std::size_t j = 0; j < k; ++j) {
                    const std::int32_t u = heap.indices[v * k + j];
                    if (u < 0) continue;
                    const bool is_new = heap.flags[v * k + j] != 0;
                    // One priority per entry, shared by the forward push and the reverse proposal.
                    const float x = g.unit_priority();
                    push(is_new, v, u, x);
                    // Chunk of the destination vertex. With S = 128, vertex 200 falls in chunk 1.
                    const std::size_t d = static_cast<std::size_t>(u) / S;
                    const std::int32_t vi = static_cast<std::int32_t>(v);
                    // A reverse proposal within the same chunk is pushed at once, interleaved with
                    // that chunk's forward pushes; only cross-chunk ones wait. A message carries
                    // the flag in the sign of its source: a new source v is sent as -v - 1, so a
                    // new vertex 0 becomes -1 and stays distinct from an old vertex 0.
                    if (d == c)
                        push(is_new, u, vi, x);
                    else
                        outbox[{d, c}].push_back({u, is_new ? -vi - 1 : vi, x});
                }
        }
        // Cross-chunk messages are delivered only after every chunk's forward pushes, by
        // destination chunk and then by source chunk. Duplicate and root-tie refusals depend on
        // what a row already holds, so this order is part of the result.
        for (const auto& [route, messages] : outbox) {
            const auto [d, s] = route;
            if (d * S >= n || s == d) continue;
            // A negative source marks a new entry; -source - 1 recovers its id, so -1 gives vertex
            // 0.
            for (const CandidateMessage& m : messages)
                push(m.source < 0, m.target, m.source < 0 ? -m.source - 1 : m.source, m.priority);
        }
    }
    // The marking pass works on a copy of the flags. An entry with a non-zero flag is cleared only
    // when its id appears in its row's new candidates after both directions are done, whichever
    // direction put it there. An entry pushed out of a full new row keeps its flag.
    std::vector<std::uint8_t> flags = heap.flags;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < k; ++j) {
            const std::int32_t u = heap.indices[i * k + j];
            // Old entries and empty slots are skipped, including an empty slot that carries a
            // stray non-zero flag.
            if (u < 0 || flags[i * k + j] == 0) continue;
            for (std::size_t s = 0; s < K; ++s)
                if (nid[i * K + s] == u) {
                    flags[i * k + j] = 0;
                    break;
                }
        }
    return {nid, oid, flags, gen};
}

// A heap shaped like one in a build: distinct ids per row, some empty slots, mixed
// flags, occasionally a non-zero flag byte other than 1.
NeighborHeap random_heap(std::size_t n, std::size_t k, std::uint64_t seed) {
    // Slots that are skipped below keep the values the constructor gave them.
    NeighborHeap h(n, k);
    // With n = 0, the rng() % n below would divide by zero.
    if (n == 0) return h;
    std::mt19937_64 rng(seed);
    for (std::size_t v = 0; v < n; ++v)
        for (std::size_t j = 0; j < k; ++j) {
            // About one slot in eight stays empty.
            if (rng() % 8 == 0) continue;
            std::int32_t u;
            bool fresh;
            // Redraws until the id differs from the row's earlier slots. When n <= k there may be
            // no distinct id left, so only one draw is made and a duplicate leaves the slot empty.
            do {
                u = static_cast<std::int32_t>(rng() % n);
                fresh = true;
                for (std::size_t t = 0; t < j; ++t) fresh &= h.indices[v * k + t] != u;
            } while (!fresh && n > k);
            if (!fresh) continue;
            h.indices[v * k + j] = u;
            h.distances[v * k + j] = static_cast<float>(rng() % 100);
            // Flag 0 with probability one third. Otherwise the flag is 7 about one time in five
            // and 1 the rest of the time, so any non-zero byte must count as new.
            h.flags[v * k + j] = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0 : (rng() % 5 == 0 ? 7 : 1));
        }
    return h;
}

// Returns a copy advanced by draws next_u64 calls. The tests compare it with the engine's
// generator, so each priority drawn must advance the generator like one such call.
SeededGenerator advanced(SeededGenerator g, std::uint64_t draws) {
    for (std::uint64_t i = 0; i < draws; ++i) g.next_u64();
    return g;
}

// Counts the non-negative ids, that is the entries that draw priorities on the sequential path.
std::uint64_t filled_slots(const NeighborHeap& h) {
    std::uint64_t m = 0;
    for (auto u : h.indices) m += u >= 0;
    return m;
}

// ---------------------------------------------------------------------------------

TEST(CandidatePush, RowExampleAndRefusals) {
    // A row of four slots, all empty.
    std::vector<float> pri(4, INF);
    std::vector<std::int32_t> ids(4, -1);
    // In an empty row the entry sinks from the root along left children to slot 3: every child is
    // +inf, so the left one is chosen and the right one never beats it.
    push_candidate(pri.data(), ids.data(), 4, 10, 0.5f);
    // 20 at 0.25 takes slot 3 and moves 10 up to slot 1, since 0.5 > 0.25.
    push_candidate(pri.data(), ids.data(), 4, 20, 0.25f);
    EXPECT_EQ(ids, (std::vector<std::int32_t>{-1, 10, -1, 20}));
    // 30 at 0.75 goes right at the root, because the right child's +inf beats the left child's
    // 0.5, and ends in slot 2. 40 at 0.125 then lifts 30 to the root and takes slot 2.
    push_candidate(pri.data(), ids.data(), 4, 30, 0.75f);
    push_candidate(pri.data(), ids.data(), 4, 40, 0.125f);
    // The row is now full, so 50 at 0.375 evicts the root 30 (0.75). 10 at 0.5 rises to the root,
    // and 50 stops in slot 1 because slot 3 holds the smaller 0.25.
    push_candidate(pri.data(), ids.data(), 4, 50, 0.375f);
    EXPECT_EQ(ids, (std::vector<std::int32_t>{10, 50, 40, 20}));
    EXPECT_EQ(pri, (std::vector<float>{0.5f, 0.375f, 0.125f, 0.25f}));
    push_candidate(pri.data(), ids.data(), 4, 60, 0.5f);     // equal to the root
    push_candidate(pri.data(), ids.data(), 4, 20, 0.0625f);  // present
    EXPECT_EQ(ids, (std::vector<std::int32_t>{10, 50, 40, 20}));
    EXPECT_EQ(pri, (std::vector<float>{0.5f, 0.375f, 0.125f, 0.25f}));
    // With K = 0 neither pointer is read.
    push_candidate(nullptr, nullptr, 0, 1, 0.0f);  // K = 0: nothing
}

TEST(CandidatePush, SiftTies) {
    // A child equal to the pushed priority stays below it.
    std::vector<float> pri{0.875f, 0.5f, 0.5f};
    std::vector<std::int32_t> ids{1, 2, 3};
    // 0.5 is written at the root, and neither 0.5 child is strictly greater, so 4 replaces the
    // evicted root 1 in place.
    push_candidate(pri.data(), ids.data(), 3, 4, 0.5f);
    EXPECT_EQ(ids, (std::vector<std::int32_t>{4, 2, 3}));
    // Of two equal children the left one moves up.
    pri = {0.875f, 0.5f, 0.5f};
    ids = {1, 2, 3};
    // The left child's 0.5 beats 0.25, and the right 0.5 is not strictly greater than the left, so
    // 2 rises and 4 takes slot 1.
    push_candidate(pri.data(), ids.data(), 3, 4, 0.25f);
    EXPECT_EQ(ids, (std::vector<std::int32_t>{2, 4, 3}));
    EXPECT_EQ(pri, (std::vector<float>{0.5f, 0.25f, 0.5f}));
}

TEST(CandidatePush, PresenceTestRefusesDuplicatesAtEveryPositionForNarrowAndWideRows) {
    // Widths from one slot up to 60, with 15, 16, 17, 23 and 24 around the width where the
    // presence test changes form.
    for (std::size_t K : {1u, 8u, 15u, 16u, 17u, 23u, 24u, 60u}) {
        for (std::size_t pos = 0; pos < K; ++pos) {
            // A full row with priorities below the pushed one nowhere near the root,
            // so only the presence test can refuse.
            std::vector<float> pri(K, 0.5f);
            std::vector<std::int32_t> ids(K);
            // The root at 0.9 keeps the row a valid max-heap and lets 0.1 pass the root test.
            pri[0] = 0.9f;
            for (std::size_t j = 0; j < K; ++j) ids[j] = static_cast<std::int32_t>(100 + j);
            const std::int32_t dup = static_cast<std::int32_t>(100 + pos);
            EXPECT_TRUE(candidate_row_contains(ids.data(), K, dup));
            auto before = ids;
            push_candidate(pri.data(), ids.data(), K, dup, 0.1f);
            EXPECT_EQ(ids, before) << "K=" << K << " pos=" << pos;
        }
        // An all-empty row contains no id, not even 0, until 0 is pushed.
        std::vector<std::int32_t> ids(K, -1);
        EXPECT_FALSE(candidate_row_contains(ids.data(), K, 0));
        std::vector<float> pri(K, INF);
        push_candidate(pri.data(), ids.data(), K, 0, 0.1f);
        EXPECT_TRUE(candidate_row_contains(ids.data(), K, 0));
    }
}

TEST(CandidateWorkspace, ResetRefillsAndReusesAllocations) {
    std::vector<std::int32_t> a{5, 6, 7};
    // Capacity 10 lets both refills below fit without reallocating, which the pointer checks
    // require.
    a.reserve(10);
    const std::int32_t* p = a.data();
    a = reset_ids(std::move(a), 8);
    EXPECT_EQ(a, std::vector<std::int32_t>(8, -1));
    EXPECT_EQ(a.data(), p);
    a = reset_ids(std::move(a), 2);
    EXPECT_EQ(a, std::vector<std::int32_t>(2, -1));
    EXPECT_EQ(a.data(), p);
    EXPECT_EQ(a.capacity(), 10u);
    // A size of zero leaves the vector without an allocation.
    std::vector<float> f = reset_priorities({}, 0);
    EXPECT_EQ(f.capacity(), 0u);
    f = reset_priorities({1.0f, 2.0f}, 3);
    EXPECT_EQ(f, std::vector<float>(3, INF));

    CandidateWorkspace ws;
    ws.new_candidates = {1, 2};
    ws.old_priorities = {0.5f};
    // reset moves the four workspace arrays out, each refilled to the given size, and leaves the
    // workspace's vectors empty.
    CandidateArrays out = ws.reset(4);
    EXPECT_TRUE(ws.new_candidates.empty() && ws.old_candidates.empty() && ws.new_priorities.empty() &&
                ws.old_priorities.empty());
    EXPECT_EQ(out.new_ids, std::vector<std::int32_t>(4, -1));
    EXPECT_EQ(out.old_ids, std::vector<std::int32_t>(4, -1));
    EXPECT_EQ(out.new_priorities, std::vector<float>(4, INF));
    EXPECT_EQ(out.old_priorities, std::vector<float>(4, INF));
    // A size of 2^62 entries is reported as InternalFailure.
    EXPECT_THROW(ws.reset(std::uint64_t{1} << 62), InternalFailure);
}

// The engine against the model over sizes on both sides of the threshold, pools of
// 1, 2, 3 and 8 threads, row widths on both sides of the wide presence test, K = 0
// included: candidate ids, heap flags and generator state after the call.
TEST(CandidateBuilding, AgreesWithTheModelOnBothPaths) {
    // T = 1 always takes the sequential path, and sizes 255 to 257 straddle the 256-point
    // threshold for the others.
    for (std::size_t T : {1u, 2u, 3u, 8u}) {
        WorkerPool pool(static_cast<int>(T));
        for (std::size_t n : {0u, 1u, 40u, 255u, 256u, 257u, 600u}) {
            for (std::size_t k : {0u, 1u, 6u, 12u}) {
                for (std::size_t K : {0u, 1u, 4u, 15u, 16u, 17u}) {
                    // Mixes all four parameters, so each combination gets its own heap and its own
                    // generator.
                    const std::uint64_t seed = n * 1000003 + k * 101 + K * 7 + T;
                    NeighborHeap heap = random_heap(n, k, seed);
                    const SeededGenerator start = seed_generator_from_u64(seed);
                    const ModelResult want = model_build(heap, K, start, T);
                    SeededGenerator gen = start;
                    CandidateWorkspace ws;
                    auto [sets, times] =
                        pool.execute([&] { return build_candidates(heap, K, gen, ws); });
                    SCOPED_TRACE(::testing::Message() << "T=" << T << " n=" << n << " k=" << k << " K=" << K);
                    ASSERT_EQ(sets.n_points, n);
                    ASSERT_EQ(sets.max_candidates, K);
                    ASSERT_EQ(sets.new_candidates, want.new_ids);
                    ASSERT_EQ(sets.old_candidates, want.old_ids);
                    ASSERT_EQ(heap.flags, want.flags);
                    ASSERT_TRUE(gen == want.generator);
                    // The priorities stay in the workspace while the ids move out into the result,
                    // n times K of each.
                    EXPECT_EQ(ws.new_priorities.size(), n * K);
                    EXPECT_EQ(ws.old_priorities.size(), n * K);
                    EXPECT_GE(times.initialization, 0.0);
                    EXPECT_GE(times.forward, 0.0);
                    EXPECT_GE(times.mark, 0.0);
                    EXPECT_GE(times.release, 0.0);
                    // Only the parallel path has a reverse delivery phase, so the sequential path
                    // reports zero time for it.
                    if (n < 256 || T < 2) {
                        EXPECT_EQ(times.reverse, 0.0);
                    }
                }
            }
        }
    }
}

TEST(CandidateBuilding, PathChoiceAndDrawCounts) {
    struct Case {
        std::size_t n, T;
        bool parallel;
    };
    // 255 is just below the threshold. 257 with T = 200 gives S = 2. 300 with T = 65535 gives S =
    // 1 and 65235 empty chunks, each of which still draws a seed.
    for (Case c : {Case{255, 8, false}, Case{256, 2, true}, Case{1000, 1, false}, Case{257, 200, true},
                   Case{256, 1, false}, Case{300, 65535, true}}) {
        SCOPED_TRACE(::testing::Message() << "n=" << c.n << " T=" << c.T);
        WorkerPool pool(static_cast<int>(c.T));
        NeighborHeap heap = random_heap(c.n, 5, c.n + c.T);
        const std::uint64_t filled = filled_slots(heap);
        const SeededGenerator start = seed_generator_from_u64(99);
        // The parallel path takes one draw per chunk; the sequential path takes two per filled
        // slot.
        const std::uint64_t draws = c.parallel ? c.T : 2 * filled;
        // Both entry points must take the same path and produce the same rows, flags and draw
        // count.
        for (bool standalone : {false, true}) {
            NeighborHeap h = heap;
            SeededGenerator gen = start;
            CandidateWorkspace ws;
            CandidateSets sets = pool.execute([&] {
                return standalone ? build_candidates_standalone(h, 4, gen) : build_candidates(h, 4, gen, ws).first;
            });
            EXPECT_TRUE(gen == advanced(start, draws));
            const ModelResult want = model_build(heap, 4, start, c.T);
            EXPECT_EQ(sets.new_candidates, want.new_ids);
            EXPECT_EQ(sets.old_candidates, want.old_ids);
            EXPECT_EQ(h.flags, want.flags);
        }
    }
}

// Pools larger than the number of phase-1 tasks: each task runs a run of consecutive
// chunks (a few each at T = 600, a couple of dozen at T = 5000, where the later half of
// the chunks is empty), and the messages must still arrive by source chunk.
TEST(CandidateBuilding, ManyChunksPerTaskKeepTheDeliveryOrder) {
    struct Case {
        std::size_t n, T, k, K;
    };
    // n = 2000 with T = 600 gives S = 4 and 500 non-empty chunks. n = 6000 with T = 5000 gives S =
    // 2, with chunks 3000 and up empty.
    for (Case c : {Case{2000, 600, 6, 4}, Case{2000, 600, 10, 16}, Case{6000, 5000, 5, 3}}) {
        SCOPED_TRACE(::testing::Message() << "n=" << c.n << " T=" << c.T << " K=" << c.K);
        WorkerPool pool(static_cast<int>(c.T));
        NeighborHeap heap = random_heap(c.n, c.k, c.n + c.K);
        const SeededGenerator start = seed_generator_from_u64(c.T);
        const ModelResult want = model_build(heap, c.K, start, c.T);
        SeededGenerator gen = start;
        CandidateSets sets = pool.execute([&] { return build_candidates_standalone(heap, c.K, gen); });
        EXPECT_EQ(sets.new_candidates, want.new_ids);
        EXPECT_EQ(sets.old_candidates, want.old_ids);
        EXPECT_EQ(heap.flags, want.flags);
        EXPECT_TRUE(gen == want.generator);
    }
}

TEST(CandidateBuilding, ParallelPathSharesOnePriorityPerEntrySequentialDrawsTwo) {
    // One entry (0, 0) = 1, both vertices in the same chunk: the rows hold one id each,
    // so only the priorities (kept in the workspace) tell the draws apart.
    for (std::size_t T : {1u, 2u}) {
        WorkerPool pool(static_cast<int>(T));
        // 300 points keep n above the threshold, so T = 2 takes the parallel path with S = 150,
        // which puts both vertices in chunk 0.
        NeighborHeap heap(300, 1);
        heap.indices[0] = 1;
        heap.flags[0] = 1;
        SeededGenerator gen = seed_generator_from_u64(5);
        CandidateWorkspace ws;
        auto [sets, times] = pool.execute([&] { return build_candidates(heap, 2, gen, ws); });
        EXPECT_EQ(sets.new_row(0)[0] == 1 || sets.new_row(0)[1] == 1, true);
        // With K = 2, row 0 uses priority slots 0 and 1 and row 1 uses slots 2 and 3. Each row
        // holds one id, so the min skips the +inf empty slot.
        const float forward = std::min(ws.new_priorities[0], ws.new_priorities[1]);
        const float reverse = std::min(ws.new_priorities[2], ws.new_priorities[3]);
        SeededGenerator model = seed_generator_from_u64(5);
        if (T == 1) {
            // Sequential path: forward then reverse, two consecutive draws from the caller's
            // generator.
            EXPECT_EQ(forward, model.unit_priority());
            EXPECT_EQ(reverse, model.unit_priority());
            EXPECT_NE(forward, reverse);
        } else {
            // Parallel path: chunk 0 is seeded from the caller's first next_u64, and its first
            // priority serves both directions.
            SeededGenerator chunk = seed_generator_from_u64(model.next_u64());
            const float x = chunk.unit_priority();
            EXPECT_EQ(forward, x);
            EXPECT_EQ(reverse, x);
        }
    }
}

TEST(CandidateBuilding, VertexZeroTravelsAcrossChunksAsNewCandidateZero) {
    WorkerPool pool(2);
    NeighborHeap heap(256, 2);  // S = 128: vertex 200 lies in chunk 1
    // Entry 200 is new and entry 201 is old, and both lie in chunk 1, so vertex 0 reaches them
    // only by message, the new one encoded as -1.
    heap.indices[0] = 200;
    heap.flags[0] = 1;
    heap.indices[1] = 201;
    heap.flags[1] = 0;
    SeededGenerator gen = seed_generator_from_u64(3);
    CandidateSets sets = pool.execute([&] { return build_candidates_standalone(heap, 3, gen); });
    auto has = [](std::span<const std::int32_t> row, std::int32_t id) {
        return std::find(row.begin(), row.end(), id) != row.end();
    };
    EXPECT_TRUE(has(sets.new_row(200), 0));
    EXPECT_FALSE(has(sets.old_row(200), 0));
    EXPECT_TRUE(has(sets.old_row(201), 0));
    EXPECT_FALSE(has(sets.new_row(201), 0));
    EXPECT_TRUE(has(sets.new_row(0), 200));
    EXPECT_TRUE(has(sets.old_row(0), 201));
    EXPECT_EQ(heap.flags[0], 0);  // 200 reached 0's new row
    EXPECT_EQ(heap.flags[1], 0);  // old stays old
    // Rows run from 0 to n - 1, so row 256 is rejected.
    EXPECT_THROW(sets.new_row(256), InternalFailure);
}

TEST(CandidateBuilding, MarkAsOldRules) {
    // Row 0: 5 new and in the new row -> cleared; 6 new but missing -> kept; 7 old and
    // in the new row -> stays 0; -1 with a stray flag -> untouched. Row 1: non-zero flag
    // byte 9 counts as new. The same on the sequential and the parallel form.
    for (std::size_t T : {1u, 4u}) {
        for (std::size_t n : {8u, 300u}) {
            WorkerPool pool(static_cast<int>(T));
            NeighborHeap heap(n, 4);
            heap.indices[0] = 5, heap.indices[1] = 6, heap.indices[2] = 7, heap.indices[3] = -1;
            heap.flags[0] = 1, heap.flags[1] = 1, heap.flags[2] = 0, heap.flags[3] = 1;
            heap.indices[4] = 2, heap.flags[4] = 9;
            const std::size_t K = 3;
            std::vector<std::int32_t> new_ids(n * K, -1);
            // Row 0 of the new ids holds 7 and 5 around an empty slot; row 1 holds 2 in its last
            // slot.
            new_ids[0] = 7, new_ids[1] = -1, new_ids[2] = 5;
            new_ids[K + 2] = 2;
            pool.execute([&] { mark_sampled_as_old(heap, new_ids, K); });
            EXPECT_EQ(heap.flags[0], 0);
            EXPECT_EQ(heap.flags[1], 1);
            EXPECT_EQ(heap.flags[2], 0);
            EXPECT_EQ(heap.flags[3], 1);
            EXPECT_EQ(heap.flags[4], 0);
            // An id array one short of n times K is rejected.
            std::vector<std::int32_t> short_ids(n * K - 1, -1);
            EXPECT_THROW(mark_sampled_as_old(heap, short_ids, K), InternalFailure);
        }
    }
}

TEST(CandidateBuilding, FlagClearedWhenReverseProposalFilledTheRowFirst) {
    // (0, 0) = 1 and (1, 0) = 0, both new. Vertex 0 proposes itself to 1 before vertex
    // 1's own forward push of 0 is tried, which is then refused; the entry (1, 0) still
    // loses its flag, since 0 stands in 1's new row.
    for (std::uint64_t seed = 0; seed < 8; ++seed) {
        // Two points take the sequential path; build_candidates_standalone is called here outside
        // any pool.
        NeighborHeap heap(2, 1);
        heap.indices = {1, 0};
        heap.flags = {1, 1};
        SeededGenerator gen = seed_generator_from_u64(seed);
        CandidateSets sets = build_candidates_standalone(heap, 1, gen);
        // With K = 1 each new row keeps the first id offered: 1 in row 0 and 0 in row 1. Both of
        // vertex 1's pushes are refused as duplicates, so this holds for every seed.
        EXPECT_EQ(sets.new_candidates, (std::vector<std::int32_t>{1, 0}));
        EXPECT_EQ(heap.flags, (std::vector<std::uint8_t>{0, 0}));
    }
}

TEST(CandidateBuilding, EntryPushedOutOfAFullNewRowKeepsItsFlag) {
    // Row 0 holds two new entries but its new row has one slot: exactly the entry whose
    // id survived is cleared.
    for (std::uint64_t seed = 0; seed < 16; ++seed) {
        // Ids 1 and 2 compete, with their own forward priorities, for the single slot of row 0, so
        // the seed decides which one stays. Rows 1 and 2 of the heap are empty.
        NeighborHeap heap(3, 2);
        heap.indices = {1, 2, -1, -1, -1, -1};
        heap.flags = {1, 1, 0, 0, 0, 0};
        SeededGenerator gen = seed_generator_from_u64(seed);
        CandidateSets sets = build_candidates_standalone(heap, 1, gen);
        const std::int32_t kept = sets.new_row(0)[0];
        ASSERT_TRUE(kept == 1 || kept == 2);
        EXPECT_EQ(heap.flags[0], kept == 1 ? 0 : 1);
        EXPECT_EQ(heap.flags[1], kept == 2 ? 0 : 1);
    }
}

TEST(CandidateBuilding, ZeroCandidatesStillDrawsAndClearsNothing) {
    for (auto [n, T] : {std::pair<std::size_t, std::size_t>{100, 1}, {300, 3}}) {
        WorkerPool pool(static_cast<int>(T));
        NeighborHeap heap = random_heap(n, 4, 17);
        const auto flags = heap.flags;
        const SeededGenerator start = seed_generator_from_u64(8);
        SeededGenerator gen = start;
        CandidateWorkspace ws;
        auto [sets, times] = pool.execute([&] { return build_candidates(heap, 0, gen, ws); });
        EXPECT_TRUE(sets.new_candidates.empty());
        EXPECT_TRUE(sets.old_candidates.empty());
        EXPECT_EQ(sets.max_candidates, 0u);
        EXPECT_EQ(heap.flags, flags);
        // Draws are still taken even though no row can hold a candidate.
        EXPECT_TRUE(gen == advanced(start, T == 1 ? 2 * filled_slots(heap) : T));
        // A row of a zero-width set is empty but can still be addressed.
        EXPECT_EQ(sets.new_row(n - 1).size(), 0u);
    }
}

TEST(CandidateBuilding, IdsBeyondTheHeapAreInternalFailures) {
    struct Case {
        std::size_t n, T, K;
        std::int32_t bad;
    };
    // The bad id goes in the last row's middle slot: equal to n, far past it, or INT32_MAX, on
    // both paths. K = 0 is included, so the failure must not depend on a row receiving the id.
    for (Case c : {Case{50, 1, 4, 50}, Case{50, 1, 0, 1 << 30}, Case{300, 2, 4, 300}, Case{300, 2, 0, 300},
                   Case{300, 8, 16, std::numeric_limits<std::int32_t>::max()}}) {
        SCOPED_TRACE(::testing::Message() << "n=" << c.n << " T=" << c.T << " bad=" << c.bad);
        WorkerPool pool(static_cast<int>(c.T));
        NeighborHeap heap = random_heap(c.n, 3, 4);
        heap.indices[(c.n - 1) * 3 + 1] = c.bad;
        const auto flags = heap.flags;
        for (bool standalone : {false, true}) {
            SeededGenerator gen = seed_generator_from_u64(1);
            CandidateWorkspace ws;
            try {
                pool.execute([&] {
                    if (standalone)
                        build_candidates_standalone(heap, c.K, gen);
                    else
                        build_candidates(heap, c.K, gen, ws);
                });
                // Reaching here means the build accepted the bad id.
                FAIL() << "no failure";
            } catch (const InternalFailure& e) {
                EXPECT_EQ(std::string(e.what()),
                          "index out of bounds: the len is " + std::to_string(c.n) + " but the index is " +
                              std::to_string(c.bad));
            }
            // The failure comes before the marking pass, so no flag changes.
            EXPECT_EQ(heap.flags, flags);
        }
    }
    NeighborHeap cut(10, 2);
    // A heap whose flags are one shorter than its indices is rejected as well.
    cut.flags.pop_back();
    SeededGenerator gen;
    EXPECT_THROW(build_candidates_standalone(cut, 2, gen), InternalFailure);
}

// Several bad ids: the failure names the first in heap order on both paths, however
// the chunks are scheduled. Chunk 0's bad id sits at its end, the others at the starts
// of later chunks, where their tasks meet them first.
TEST(CandidateBuilding, SeveralBadIdsFailOnTheFirstInHeapOrder) {
    const std::size_t n = 4000, k = 4;
    NeighborHeap heap = random_heap(n, k, 21);
    // n / 8 = 500, and with T = 8 also S = 500. So 5000 sits in the last row of chunk 0, and 6001
    // to 6007 sit in the first slot of chunks 1 to 7.
    heap.indices[(n / 8 - 1) * k + 2] = 5000;
    for (std::size_t c = 1; c < 8; ++c) heap.indices[c * (n / 8) * k] = static_cast<std::int32_t>(6000 + c);
    for (std::size_t T : {1u, 8u}) {
        WorkerPool pool(static_cast<int>(T));
        // Twenty runs give the scheduler chances to let a later chunk fail first.
        for (int run = 0; run < 20; ++run) {
            SeededGenerator gen = seed_generator_from_u64(2);
            try {
                pool.execute([&] { build_candidates_standalone(heap, 5, gen); });
                FAIL() << "no failure";
            } catch (const InternalFailure& e) {
                EXPECT_STREQ(e.what(), "index out of bounds: the len is 4000 but the index is 5000") << "T=" << T;
            }
        }
    }
}

TEST(CandidateBuilding, RepeatedRunsWithTheSameThreadCountAgree) {
    const std::size_t n = 3000, k = 10, K = 8;
    const NeighborHeap heap = random_heap(n, k, 77);
    for (std::size_t T : {2u, 8u}) {
        WorkerPool pool(static_cast<int>(T));
        std::vector<std::int32_t> first_new, first_old;
        std::vector<std::uint8_t> first_flags;
        // The first run is checked against the model; the later runs only against the first.
        for (int run = 0; run < 4; ++run) {
            NeighborHeap h = heap;
            SeededGenerator gen = seed_generator_from_u64(42);
            CandidateSets sets = pool.execute([&] { return build_candidates_standalone(h, K, gen); });
            if (run == 0) {
                first_new = sets.new_candidates, first_old = sets.old_candidates, first_flags = h.flags;
                const ModelResult want = model_build(heap, K, seed_generator_from_u64(42), T);
                EXPECT_EQ(first_new, want.new_ids);
                EXPECT_EQ(first_old, want.old_ids);
            } else {
                EXPECT_EQ(sets.new_candidates, first_new);
                EXPECT_EQ(sets.old_candidates, first_old);
                EXPECT_EQ(h.flags, first_flags);
            }
        }
    }
}

// Iterations of one build reuse every buffer: after the first call the arrays and the
// message storage keep their allocations, and the results equal fresh computations.
TEST(CandidateBuilding, WorkspaceReuseAllocatesOnlyOnce) {
    for (std::size_t T : {1u, 4u}) {
        WorkerPool pool(static_cast<int>(T));
        const std::size_t n = 1200, k = 8, K = 6;
        NeighborHeap heap = random_heap(n, k, 9);
        SeededGenerator gen = seed_generator_from_u64(11);
        CandidateWorkspace ws;
        // Addresses of the eight buffers from the previous iteration.
        const void* pointers[8] = {};
        for (int iteration = 0; iteration < 4; ++iteration) {
            NeighborHeap fresh_heap = heap;
            SeededGenerator fresh_gen = gen;
            // A standalone build on copies of the heap and the generator gives the reference
            // result for this iteration.
            CandidateSets fresh = pool.execute([&] { return build_candidates_standalone(fresh_heap, K, fresh_gen); });
            auto [sets, times] = pool.execute([&] { return build_candidates(heap, K, gen, ws); });
            EXPECT_EQ(sets.new_candidates, fresh.new_candidates);
            EXPECT_EQ(sets.old_candidates, fresh.old_candidates);
            EXPECT_EQ(heap.flags, fresh_heap.flags);
            const void* now[8] = {sets.new_candidates.data(), sets.old_candidates.data(), ws.new_priorities.data(),
                                  ws.old_priorities.data(),   ws.messages.get(),       ws.block_cursors.data(),
                                  ws.chunk_seeds.data(),      ws.destination_starts.data()};
            if (iteration > 0) {
                for (int b = 0; b < 8; ++b) EXPECT_EQ(now[b], pointers[b]) << "buffer " << b;
            }
            std::copy(std::begin(now), std::end(now), std::begin(pointers));
            // The pointer checks on the id arrays rely on the results being handed back to the
            // workspace here.
            ws.new_candidates = std::move(sets.new_candidates);
            ws.old_candidates = std::move(sets.old_candidates);
            // Refill some rows as an update phase would, so that later iterations
            // see different heaps.
            std::mt19937_64 rng(iteration);
            // Two thousand random pushes change the heap, so the next iteration builds from
            // different rows.
            for (int t = 0; t < 2000; ++t)
                heap.push(rng() % n, static_cast<std::int32_t>(rng() % n), static_cast<float>(rng() % 50));
        }
    }
}

}  // namespace
}  // namespace quelm
