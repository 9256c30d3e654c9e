#pragma once
// The local join of one NN-descent iteration: for each vertex of a block, pairs of its
// sampled candidates (new x new, new x old) are scored and the pairs that may improve
// either row are routed into the generating task's buckets by the row partition of
// each endpoint. Application then drains, per partition, bucket e of every task in
// task order, so every row takes its pushes in generation order for any thread count.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/internal_failure.hpp"
#include "core/worker_pool.hpp"
#include "distance/distance_kernels.hpp"
#include "nndescent/graph_update.hpp"
#include "nndescent/heap_access.hpp"
#include "nndescent/progress_text.hpp"
#include "nndescent/update_buckets.hpp"

namespace quelm {

// Read-only view of the iteration's candidate rows (K ids per vertex, -1 = empty).
struct CandidateRows {
    const std::int32_t* new_ids = nullptr;
    const std::int32_t* old_ids = nullptr;
    std::uint64_t n_points = 0;
    std::uint64_t max_candidates = 0;  // K
};

namespace detail {

// Everything one generating task reads, hoisted out of the per-pair loop.
template <class Kernel>
struct LocalJoinScorer {
    const float* data;
    std::uint64_t dim;
    const float* worst;  // heap distances; row r's worst is worst[r * k]
    std::uint64_t k;
    std::uint64_t rows_per_partition;
    std::vector<GraphUpdate>* buckets;

    // Keep when d <= max(wa, wc), a NaN worst ignored; route to the partition(s).
    inline void keep_test(std::int32_t a, std::uint64_t ba, float wa, std::int32_t c, float d) const {
        const float wc = worst[static_cast<std::uint64_t>(c) * k];
        const float thr = std::isnan(wa) ? wc : (wc > wa ? wc : wa);
        if (d <= thr) {
            const GraphUpdate u{a, c, d};
            buckets[ba].push_back(u);
            const std::uint64_t bc = static_cast<std::uint64_t>(c) / rows_per_partition;
            if (bc != ba) buckets[bc].push_back(u);
        }
    }

    inline void score_single(std::int32_t a, const float* row_a, std::uint64_t ba, float wa, std::int32_t c) const {
        const float d = Kernel::distance(row_a, data + static_cast<std::uint64_t>(c) * dim, dim);
        keep_test(a, ba, wa, c, d);
    }

    // One segment of partners: windows of four valid entries go through the four-row
    // form, anything else is scored singly, in entry order.
    template <class Valid>
    inline void score_segment(std::int32_t a, const float* row_a, std::uint64_t ba, float wa,
                              const std::int32_t* seg, std::size_t len, Valid valid) const {
        std::size_t i = 0;
        if (len > 3) {
            while (i + 4 <= len) {
                const std::int32_t c0 = seg[i], c1 = seg[i + 1], c2 = seg[i + 2], c3 = seg[i + 3];
                if (valid(c0) && valid(c1) && valid(c2) && valid(c3)) {
                    float d4[4];
                    Kernel::distance4(row_a, data + static_cast<std::uint64_t>(c0) * dim,
                                      data + static_cast<std::uint64_t>(c1) * dim,
                                      data + static_cast<std::uint64_t>(c2) * dim,
                                      data + static_cast<std::uint64_t>(c3) * dim, dim, d4);
                    keep_test(a, ba, wa, c0, d4[0]);
                    keep_test(a, ba, wa, c1, d4[1]);
                    keep_test(a, ba, wa, c2, d4[2]);
                    keep_test(a, ba, wa, c3, d4[3]);
                    i += 4;
                } else {
                    if (valid(c0)) score_single(a, row_a, ba, wa, c0);
                    i += 1;
                }
            }
        }
        for (; i < len; ++i)
            if (valid(seg[i])) score_single(a, row_a, ba, wa, seg[i]);
    }
};

}  // namespace detail

// Scores the pairs of vertices [begin, end) (one source task's share of a block) and
// appends the kept ones to `buckets` (that task's UpdateBuckets, P buckets).
template <class Kernel>
void generate_updates(UpdateBuckets& buckets, std::uint64_t begin, std::uint64_t end, const CandidateRows& candidates,
                      std::span<const float> data, std::uint64_t dim, const NeighborHeap& heap,
                      std::uint64_t rows_per_partition) {
    if (begin >= end) return;
    if (rows_per_partition == 0) fail_divide_by_zero();
    const std::uint64_t K = candidates.max_candidates;
    const std::uint64_t n = heap_row_count(heap);
    const std::uint64_t data_rows = dim == 0 ? n : data.size() / dim;
    const std::uint64_t valid_rows = n < data_rows ? n : data_rows;
    if (end > candidates.n_points) fail_index_out_of_bounds(candidates.n_points * K, end * K);

    detail::LocalJoinScorer<Kernel> s{data.data(), dim, heap_distances(heap), heap_row_width(heap),
                                      rows_per_partition, buckets.buckets.data()};
    const std::uint64_t partitions = buckets.buckets.size();
    // Every id is checked once per vertex, so no pair loop can read past the heap, the
    // data or the buckets.
    auto check_row = [&](const std::int32_t* row) {
        for (std::uint64_t j = 0; j < K; ++j) {
            const std::int32_t id = row[j];
            if (id < 0) continue;
            if (static_cast<std::uint64_t>(id) >= valid_rows)
                fail_index_out_of_bounds(valid_rows, static_cast<std::uint64_t>(id));
            if (static_cast<std::uint64_t>(id) / rows_per_partition >= partitions)
                fail_index_out_of_bounds(partitions, static_cast<std::uint64_t>(id) / rows_per_partition);
        }
    };
    if (s.k == 0) return;

    constexpr bool kGroups = Kernel::HAS_BATCH4;
    const bool grouped = kGroups && dim >= DISTANCE_BATCH_MIN_DIM;

    // The keep test reads the worst distance of a random row for every pair; fetching
    // the next vertex's rows while this one is scored hides most of those misses.
    auto prefetch_rows = [&](const std::int32_t* row) {
        for (std::uint64_t j = 0; j < K; ++j) {
            const std::int32_t id = row[j];
            if (id < 0 || static_cast<std::uint64_t>(id) >= valid_rows) continue;
            __builtin_prefetch(s.worst + static_cast<std::uint64_t>(id) * s.k);
            __builtin_prefetch(s.data + static_cast<std::uint64_t>(id) * dim);
        }
    };
    for (std::uint64_t v = begin; v < end; ++v) {
        const std::int32_t* nw = candidates.new_ids + v * K;
        const std::int32_t* od = candidates.old_ids + v * K;
        check_row(nw);
        check_row(od);
        if (v + 1 < end) {
            prefetch_rows(nw + K);
            prefetch_rows(od + K);
        }
        for (std::uint64_t j = 0; j < K; ++j) {
            const std::int32_t a = nw[j];
            if (a < 0) continue;
            const float wa = s.worst[static_cast<std::uint64_t>(a) * s.k];
            const float* row_a = s.data + static_cast<std::uint64_t>(a) * dim;
            const std::uint64_t ba = static_cast<std::uint64_t>(a) / rows_per_partition;
            if constexpr (kGroups) {
                if (grouped) {
                    s.score_segment(a, row_a, ba, wa, nw + j + 1, K - j - 1,
                                    [](std::int32_t c) { return c >= 0; });
                    s.score_segment(a, row_a, ba, wa, od, K, [a](std::int32_t c) { return c >= 0 && c != a; });
                    continue;
                }
            }
            for (std::uint64_t j2 = j + 1; j2 < K; ++j2) {
                const std::int32_t c = nw[j2];
                if (c >= 0) s.score_single(a, row_a, ba, wa, c);
            }
            for (std::uint64_t m = 0; m < K; ++m) {
                const std::int32_t c = od[m];
                if (c >= 0 && c != a) s.score_single(a, row_a, ba, wa, c);
            }
        }
    }
}

// Pushes bucket e of every task (in task order) into partition e's rows, for all P
// partitions in parallel; returns the number of accepted pushes.
std::uint64_t apply_updates(NeighborHeap& heap, std::uint64_t rows_per_partition, std::uint64_t partition_count,
                            const std::vector<UpdateBuckets>& task_buckets);

struct UpdatePhaseResult {
    std::uint64_t updates = 0;
    double generation_seconds = 0;
    double application_seconds = 0;
};

// One iteration's local join and application, block by block.
template <class Kernel>
UpdatePhaseResult run_update_phase(NeighborHeap& heap, const CandidateRows& candidates, std::span<const float> data,
                                   std::uint64_t dim, std::uint64_t max_candidates) {
    UpdatePhaseResult result;
    // The split into tasks and partitions does not change the heap; it is capped so
    // that the buckets (tasks x partitions) stay small under huge pools.
    const std::uint64_t threads = std::min(std::max<std::uint64_t>(pool_thread_count(), 1), MAX_UPDATE_TASKS);
    const std::uint64_t n = heap.n_points;
    if (max_candidates == 0 || n == 0 || heap.n_neighbors == 0) return result;

    const UpdatePhaseSizing sizing = update_phase_sizing(n, max_candidates, threads);
    const std::uint64_t R = sizing.rows_per_partition;
    const std::uint64_t P = sizing.partition_count;
    // A task gets its buckets only once it has vertices: with more threads than
    // vertices per block most tasks never do, and their buckets would be pure waste.
    std::vector<UpdateBuckets> task_buckets(sizing.task_count);

    for (std::uint64_t start = 0; start < n; start += UPDATE_BLOCK_SIZE) {
        const std::uint64_t end = std::min(start + UPDATE_BLOCK_SIZE, n);
        const std::uint64_t per_task = (end - start + threads - 1) / threads;
        const std::uint64_t busy = (end - start + per_task - 1) / per_task;
        const std::uint64_t reservation = bucket_reservation(sizing, per_task, busy, max_candidates);
        parallel_for_each_index(sizing.task_count, [&](std::size_t t) {
            UpdateBuckets& own = task_buckets[t];
            if (start + t * per_task < end)
                prepare_update_buckets(own, P, reservation);
            else
                for (auto& bucket : own.buckets) bucket.clear();
        });

        const Instant t0 = Instant::now();
        parallel_for_each_index(sizing.task_count, [&](std::size_t t) {
            const std::uint64_t first = start + t * per_task;
            if (first >= end) return;
            const std::uint64_t last = std::min(first + per_task, end);
            generate_updates<Kernel>(task_buckets[t], first, last, candidates, data, dim, heap, R);
        });
        result.generation_seconds += seconds_since(t0);

        const Instant t2 = Instant::now();
        result.updates += apply_updates(heap, R, P, task_buckets);
        result.application_seconds += seconds_since(t2);
    }
    task_buckets.clear();
    task_buckets.shrink_to_fit();
    return result;
}

}  // namespace quelm
