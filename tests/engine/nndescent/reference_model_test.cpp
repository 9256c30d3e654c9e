// Plain sequential models of leaf initialization, the update phase and the whole build,
// written from their rules with no tasks, partitions, routing, slices or reservations.
// The engine must reproduce them exactly: heap bytes, per-iteration update counts and
// the generator state, for several pool sizes (also beyond the cap on the task split).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/worker_pool.hpp"
#include "distance/distance_kernels.hpp"
#include "heap/candidate_building.hpp"
#include "nndescent/build_knn_graph.hpp"
#include "nndescent/graph_update.hpp"
#include "nndescent/leaf_updates.hpp"
#include "nndescent/local_join.hpp"
#include "nndescent/nndescent_test_support.hpp"
#include "tree/forest_builder.hpp"
#include "tree/tree_builder.hpp"
#include "test_support/index_fixtures.hpp"

namespace quelm {
namespace {

using test_support::clustered_data;
using testing_support::random_data;
using testing_support::random_leaves;
using testing_support::config_for;
using testing_support::same_heap;

// Returns the larger of two worst distances, ignoring a NaN side: (4, 3) gives 4, (NaN, 5) gives
// 5, (3, NaN) gives 3. When both are NaN it returns NaN, so any later comparison against it is
// false and the pair is dropped.
float larger_worst(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return b > a ? b : a;
}

// Copies slot 0 of each row as that row's worst distance. The copy is a snapshot, so pushes made
// later in the same batch or block do not move the thresholds the model compares against.
std::vector<float> worst_distances(const NeighborHeap& heap) {
    std::vector<float> w(heap.n_points);
    for (std::uint64_t r = 0; r < heap.n_points; ++r) w[r] = heap.distances[r * heap.n_neighbors];
    return w;
}

// Every chunk pair scored against the worst distances from before its batch (kept when
// strictly below), then pushed into both rows in list order.
template <class Kernel>
void model_leaf_initialization(NeighborHeap& heap, const ForestLeaves& leaves, std::uint64_t leaf_size,
                               const std::vector<float>& data, std::uint64_t dim, std::uint64_t batch_chunks) {
    // A heap with no slots per row can hold nothing, so the model returns with the heap untouched
    // and scores no pair.
    if (heap.n_neighbors == 0) return;
    std::vector<std::vector<std::int32_t>> chunks;
    // Width is clamped to at least 1 so the chunk loop always advances. With leaf_size 0, every
    // chunk holds one id and so yields no pair.
    const std::uint64_t width = std::max<std::uint64_t>(leaf_size, 1);
    for (const auto& leaf : leaves) {
        // Only the ids before the first negative one are used: {3, 7, -1, 5} gives {3, 7}, and a
        // leaf starting with a negative id gives nothing.
        std::vector<std::int32_t> usable;
        for (std::int32_t id : leaf) {
            if (id < 0) break;
            usable.push_back(id);
        }
        // Cuts the usable ids into consecutive chunks of at most width ids, so 25 ids at width 12
        // give chunks of 12, 12 and 1.
        for (std::uint64_t s = 0; s < usable.size(); s += width)
            chunks.emplace_back(usable.begin() + s, usable.begin() + std::min<std::uint64_t>(s + width, usable.size()));
    }
    // Chunks are handled in batches of batch_chunks. Every pair in a batch is judged against the
    // same snapshot, so which pairs are kept does not depend on the order of the pushes within the
    // batch.
    for (std::uint64_t start = 0; start < chunks.size(); start += batch_chunks) {
        const std::vector<float> worst = worst_distances(heap);
        std::vector<GraphUpdate> kept;
        for (std::uint64_t c = start; c < std::min<std::uint64_t>(start + batch_chunks, chunks.size()); ++c) {
            const auto& x = chunks[c];
            for (std::size_t i = 0; i < x.size(); ++i)
                for (std::size_t j = i + 1; j < x.size(); ++j) {
                    const float d = Kernel::distance(&data[x[i] * dim], &data[x[j] * dim], dim);
                    // The leaf test is strict: a pair exactly at the larger worst distance is
                    // dropped.
                    if (d < larger_worst(worst[x[i]], worst[x[j]])) kept.push_back({x[i], x[j], d});
                }
        }
        // Each kept pair is pushed into the p row and then the q row, in generation order. This
        // order is part of what the engine must reproduce byte for byte.
        for (const GraphUpdate& u : kept) {
            heap.push(u.p, u.q, u.distance);
            heap.push(u.q, u.p, u.distance);
        }
    }
}

// Blocks of 16384 vertices; each block scored against the worst distances of its start
// (kept when not above), then pushed in generation order; returns the accepted pushes.
template <class Kernel>
std::uint64_t model_update_phase(NeighborHeap& heap, const std::vector<std::int32_t>& nw,
                                 const std::vector<std::int32_t>& od, std::uint64_t K, const std::vector<float>& data,
                                 std::uint64_t dim) {
    const std::uint64_t n = heap.n_points;
    // An empty candidate width, no vertices or rows without slots accept nothing, so the model
    // reports 0 pushes.
    if (K == 0 || n == 0 || heap.n_neighbors == 0) return 0;
    std::uint64_t count = 0;
    for (std::uint64_t start = 0; start < n; start += 16384) {
        const std::vector<float> worst = worst_distances(heap);
        std::vector<GraphUpdate> kept;
        auto score = [&](std::int32_t a, std::int32_t c) {
            const float d = Kernel::distance(&data[a * dim], &data[c * dim], dim);
            // Unlike leaf initialization, the join test is inclusive, so a pair exactly at the
            // larger worst distance is still kept.
            if (d <= larger_worst(worst[a], worst[c])) kept.push_back({a, c, d});
        };
        // For each valid new candidate a, the model scores a against each later valid new
        // candidate, so each unordered new pair is scored once. It also scores a against every
        // valid old candidate other than a itself. Old-old pairs are never scored.
        for (std::uint64_t v = start; v < std::min<std::uint64_t>(start + 16384, n); ++v)
            for (std::uint64_t j = 0; j < K; ++j) {
                const std::int32_t a = nw[v * K + j];
                if (a < 0) continue;
                for (std::uint64_t j2 = j + 1; j2 < K; ++j2)
                    if (nw[v * K + j2] >= 0) score(a, nw[v * K + j2]);
                for (std::uint64_t m = 0; m < K; ++m)
                    if (od[v * K + m] >= 0 && od[v * K + m] != a) score(a, od[v * K + m]);
            }
        for (const GraphUpdate& u : kept) {
            // Each push adds 1 only when the row accepts it, so one pair contributes 0, 1 or 2 to
            // the count.
            count += heap.push(u.p, u.q, u.distance);
            count += heap.push(u.q, u.p, u.distance);
        }
    }
    return count;
}

TEST(ReferenceModel, LeafInitializationMatchesForEveryPoolSize) {
    const std::uint64_t n = 3000, dim = 40, k = 8;
    const auto data = random_data(n, dim, 31);
    // About a thousand chunks: many batches of 128, one batch of 64 x 1100.
    const auto leaves = random_leaves(n, 4, 24, 37);
    // Model batch size is max(64 * threads, 128): 128 for 1 and 2 threads, 192 for 3, and 70400
    // for 1100.
    for (int threads : {1, 2, 3, 1100}) {
        NeighborHeap expected(n, k);
        model_leaf_initialization<SqeuclideanKernel>(expected, leaves, 12, data, dim,
                                                     std::max<std::uint64_t>(64 * threads, 128));
        WorkerPool pool(threads);
        // Both the engine's default slice cap and a cap of 500 pairs must give the model's heap.
        // Slicing must not matter, because the thresholds come from before the batch.
        for (std::uint64_t slice : {LEAF_SLICE_MAX_PAIRS, std::uint64_t{500}}) {
            NeighborHeap heap(n, k);
            pool.execute([&] { initialize_from_leaves<SqeuclideanKernel>(heap, leaves, 12, data, n, dim, slice); });
            EXPECT_TRUE(same_heap(heap, expected)) << threads << " " << slice;
        }
    }
}

TEST(ReferenceModel, UpdatePhaseMatchesForEveryPoolSize) {
    // Two blocks; candidate rows with gaps and ids shared between new and old rows.
    const std::uint64_t n = 17000, dim = 3, k = 6, K = 5;
    const auto data = random_data(n, dim, 41);
    SeededGenerator g = seed_generator_from_u64(43);
    std::vector<std::int32_t> nw(n * K), od(n * K);
    for (std::uint64_t s = 0; s < n * K; ++s) {
        // About one new slot in five is left empty.
        nw[s] = g.uniform_index(5) == 0 ? -1 : static_cast<std::int32_t>(g.uniform_index(n));
        // About one old slot in three copies the new id, which may be -1. Otherwise the old slot
        // takes a random id, minus 1 at every seventh slot, so a drawn 0 becomes -1 there.
        od[s] = g.uniform_index(3) == 0 ? nw[s] : static_cast<std::int32_t>(g.uniform_index(n)) - (s % 7 == 0);
    }
    // Up to three random pushes per row give rows differing worst distances before the phase.
    NeighborHeap start(n, k);
    for (std::uint64_t v = 0; v < n; ++v)
        for (std::uint64_t j = 0; j < 3; ++j) {
            const std::uint64_t u = g.uniform_index(n);
            start.push(v, static_cast<std::int32_t>(u), SqeuclideanKernel::distance(&data[v * dim], &data[u * dim], dim));
        }
    NeighborHeap expected = start;
    const std::uint64_t expected_count = model_update_phase<SqeuclideanKernel>(expected, nw, od, K, data, dim);
    // The model must accept more than n pushes, so the comparison covers real work across both
    // blocks: 16384 and 616 vertices.
    ASSERT_GT(expected_count, n);
    for (int threads : {1, 3, 1100}) {
        WorkerPool pool(threads);
        NeighborHeap heap = start;
        const CandidateRows rows{nw.data(), od.data(), n, K};
        const UpdatePhaseResult r =
            pool.execute([&] { return run_update_phase<SqeuclideanKernel>(heap, rows, data, dim, K); });
        EXPECT_EQ(r.updates, expected_count) << threads;
        EXPECT_TRUE(same_heap(heap, expected)) << threads;
    }
}

// The whole driver against the models, sharing only the forest and candidate building.
template <class Kernel>
void expect_build_matches_model(int threads, const std::vector<float>& data, std::uint64_t n, std::uint64_t dim,
                                const NNDescentConfig& cfg) {
    WorkerPool pool(threads);
    pool.execute([&] {
        SeededGenerator g = seed_generator_from_u64(77);
        // K is the smallest of max_candidates, n_neighbors and 60. With the config below, that is
        // min(8, 10, 60) = 8.
        const std::uint64_t K = std::min<std::uint64_t>({cfg.max_candidates, cfg.n_neighbors, 60});
        const ForestLeaves leaves = build_leaf_forest(data, n, dim, cfg.n_trees, cfg.leaf_size, g,
                                                      cfg.angular_trees != 0, cfg.max_depth);
        NeighborHeap heap(n, cfg.n_neighbors);
        model_leaf_initialization<Kernel>(heap, leaves, cfg.leaf_size, data, dim,
                                          std::max<std::uint64_t>(64 * static_cast<std::uint64_t>(threads), 128));
        // The stopping threshold is n_neighbors * delta * n, truncated. For example, 10 * 0.002 *
        // 1500 gives 30, so the loop stops after an iteration that accepts 30 pushes or fewer. A
        // limit that is not positive becomes 0.
        const float limit = (static_cast<float>(cfg.n_neighbors) * cfg.delta) * static_cast<float>(n);
        const std::uint64_t threshold = limit > 0 ? static_cast<std::uint64_t>(limit) : 0;
        std::vector<std::uint64_t> updates;
        // The count of the stopping iteration is still recorded, and at most n_iters counts are
        // kept, matching the engine's per-iteration stats.
        while (updates.size() < cfg.n_iters) {
            const CandidateSets sets = build_candidates_standalone(heap, K, g);
            updates.push_back(model_update_phase<Kernel>(heap, sets.new_candidates, sets.old_candidates, K, data, dim));
            if (updates.back() <= threshold) break;
        }

        // The engine gets a fresh generator with the same seed. Both generators must end in the
        // same state, so the engine draws exactly what forest and candidate building drew for the
        // model.
        SeededGenerator engine_g = seed_generator_from_u64(77);
        const NNDescentResult r = build_knn_graph<Kernel>(data, n, dim, Kernel{}, cfg, engine_g, false, 0, 1);
        EXPECT_EQ(r.stats.updates, updates) << threads;
        EXPECT_TRUE(same_heap(r.heap, heap)) << threads;
        EXPECT_EQ(engine_g, g) << threads;
    });
}

TEST(ReferenceModel, WholeBuildMatches) {
    // config_for gives k 10, 3 trees, leaf size 25, 8 iterations and delta 0.002. max_candidates
    // is then lowered to 8, so K is smaller than n_neighbors.
    NNDescentConfig cfg = config_for(10, 3, 25, 8, 0.002f);
    cfg.max_candidates = 8;
    {
        const std::uint64_t n = 1500, dim = 36;  // four-row forms; parallel candidates from T = 2
        const auto data = clustered_data(n, dim, 15, 12);
        for (int threads : {1, 3}) expect_build_matches_model<SqeuclideanKernel>(threads, data, n, dim, cfg);
    }
    {
        const std::uint64_t n = 700, dim = 5;
        const auto data = clustered_data(n, dim, 7, 13);
        // A second kernel, a smaller dimension and 700 points check that the match does not depend
        // on the squared Euclidean kernel.
        expect_build_matches_model<ManhattanKernel>(2, data, n, dim, cfg);
    }
}

}  // namespace
}  // namespace quelm
