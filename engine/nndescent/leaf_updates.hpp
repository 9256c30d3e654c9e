#pragma once
// Leaf initialization: every two points that share a leaf chunk are scored, and the
// pairs that could improve either row become GraphUpdates. The driver hands over the
// chunks in batches; a batch is generated against the heap the previous batches left
// (read only), then applied by row partitions (each row has one writer).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/internal_failure.hpp"
#include "core/worker_pool.hpp"
#include "nndescent/graph_update.hpp"
#include "nndescent/heap_access.hpp"
#include "distance/distance_kernels.hpp"
#include "tree/forest_leaves.hpp"

namespace quelm {

inline constexpr std::uint64_t LEAF_BATCH_CHUNKS_PER_THREAD = 64;
inline constexpr std::uint64_t MIN_LEAF_BATCH_CHUNKS = 128;
inline constexpr std::uint64_t MIN_LEAF_UPDATE_CAPACITY = 1024;
inline constexpr std::uint64_t MAX_LEAF_UPDATE_CAPACITY = 1048576;

// A run of at most max(leaf_size, 1) ids of one leaf (a view into the ForestLeaves).
struct LeafChunk {
    const std::int32_t* ids = nullptr;
    std::size_t length = 0;
};

// Leaves in order, each cut at its first negative id and split front to back into
// chunks of max(leaf_size, 1) ids, the last one of a leaf possibly shorter.
std::vector<LeafChunk> cut_leaf_chunks(const ForestLeaves& leaves, std::uint64_t leaf_size);

// B = max(64 T, 128).
std::uint64_t leaf_batch_chunks(std::uint64_t thread_count);

// clamp(B E E / (2 T), 1024, 1048576) with saturating products.
std::uint64_t leaf_update_capacity(std::uint64_t batch_chunks, std::uint64_t longest_chunk,
                                   std::uint64_t thread_count);

// The chunk positions [begin, end) of task `task` in a batch of `batch_len` chunks.
inline void leaf_task_share(std::uint64_t batch_len, std::uint64_t task, std::uint64_t task_count,
                            std::uint64_t& begin, std::uint64_t& end) {
    const std::uint64_t c = (task_count + batch_len - 1) / task_count;
    begin = std::min(task * c, batch_len);
    end = std::min(begin + c, batch_len);
}

// The larger worst distance, a NaN operand ignored (NaN only when both are NaN).
inline float max_ignoring_nan(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a > b ? a : b;
}

namespace detail {

// The usable length of a chunk: up to its first negative id.
inline std::size_t usable_chunk_length(const LeafChunk& chunk) {
    std::size_t m = 0;
    while (m < chunk.length && chunk.ids[m] >= 0) ++m;
    return m;
}

}  // namespace detail

// Worst distances as generation reads them: row r's is values[r * stride]. The heap
// itself (stride k) or a copy taken before a batch (stride 1).
struct WorstDistances {
    const float* values = nullptr;
    std::uint64_t stride = 0;
    std::uint64_t rows = 0;
};

inline WorstDistances heap_worst_distances(const NeighborHeap& heap) {
    return WorstDistances{heap_distances(heap), heap_row_width(heap), heap_row_count(heap)};
}

// The update list of one task for one batch: its kept pairs in chunk order and, within
// a chunk, in (i, j) order. A pair is kept when its distance is strictly below the
// larger worst distance of its two rows. `capacity` is the initial room; the list is
// reserved no larger than the pairs the task's share can produce.
template <class Kernel>
std::vector<GraphUpdate> generate_leaf_updates(std::span<const LeafChunk> batch, std::uint64_t task,
                                               std::uint64_t task_count, std::uint64_t capacity,
                                               std::span<const float> data, std::uint64_t dim,
                                               const WorstDistances& worst_of) {
    std::vector<GraphUpdate> out;
    if (task_count == 0) fail_divide_by_zero();
    std::uint64_t begin = 0, end = 0;
    leaf_task_share(batch.size(), task, task_count, begin, end);
    if (begin >= end) return out;
    const std::uint64_t k = worst_of.stride;
    if (k == 0) return out;  // rows without slots have no worst distance: nothing is kept

    std::uint64_t pair_bound = 0;
    for (std::uint64_t c = begin; c < end; ++c) {
        const std::uint64_t m = batch[c].length;
        pair_bound += m * (m == 0 ? 0 : m - 1) / 2;
    }
    out.reserve(std::min(capacity, pair_bound));

    const float* worst = worst_of.values;
    const std::uint64_t rows = worst_of.rows;
    const std::uint64_t data_rows = dim == 0 ? rows : data.size() / dim;
    const std::uint64_t valid_rows = std::min(rows, data_rows);
    const float* base = data.data();
    constexpr bool kGroups = Kernel::HAS_BATCH4;
    const bool grouped = kGroups && dim >= DISTANCE_BATCH_MIN_DIM;

    for (std::uint64_t c = begin; c < end; ++c) {
        const LeafChunk& chunk = batch[c];
        const std::size_t m = detail::usable_chunk_length(chunk);
        const std::int32_t* x = chunk.ids;
        for (std::size_t i = 0; i < m; ++i) {
            const std::int32_t p = x[i];
            if (static_cast<std::uint64_t>(p) >= valid_rows)
                fail_index_out_of_bounds(valid_rows, static_cast<std::uint64_t>(p));
        }
        for (std::size_t i = 0; i + 1 < m; ++i) {
            const std::int32_t p = x[i];
            const float* row_p = base + static_cast<std::uint64_t>(p) * dim;
            const float wp = worst[static_cast<std::uint64_t>(p) * k];
            std::size_t j = i + 1;
            if constexpr (kGroups) {
                if (grouped) {
                    for (; j + DISTANCE_BATCH_SIZE <= m; j += DISTANCE_BATCH_SIZE) {
                        float d4[4];
                        Kernel::distance4(row_p, base + static_cast<std::uint64_t>(x[j]) * dim,
                                          base + static_cast<std::uint64_t>(x[j + 1]) * dim,
                                          base + static_cast<std::uint64_t>(x[j + 2]) * dim,
                                          base + static_cast<std::uint64_t>(x[j + 3]) * dim, dim, d4);
                        for (std::size_t g = 0; g < 4; ++g) {
                            const std::int32_t q = x[j + g];
                            const float bound = max_ignoring_nan(wp, worst[static_cast<std::uint64_t>(q) * k]);
                            if (d4[g] < bound) out.push_back(GraphUpdate{p, q, d4[g]});
                        }
                    }
                }
            }
            for (; j < m; ++j) {
                const std::int32_t q = x[j];
                const float d = Kernel::distance(row_p, base + static_cast<std::uint64_t>(q) * dim, dim);
                const float bound = max_ignoring_nan(wp, worst[static_cast<std::uint64_t>(q) * k]);
                if (d < bound) out.push_back(GraphUpdate{p, q, d});
            }
        }
    }
    return out;
}

template <class Kernel>
std::vector<GraphUpdate> generate_leaf_updates(std::span<const LeafChunk> batch, std::uint64_t task,
                                               std::uint64_t task_count, std::uint64_t capacity,
                                               std::span<const float> data, std::uint64_t dim,
                                               const NeighborHeap& heap) {
    return generate_leaf_updates<Kernel>(batch, task, task_count, capacity, data, dim, heap_worst_distances(heap));
}

// Pushes every update of every list into the rows of the partitions; task e owns rows
// [e R, min(e R + R, n_points)). Runs on the worker pool, one task per partition.
void apply_leaf_updates(NeighborHeap& heap, const std::vector<std::vector<GraphUpdate>>& lists,
                        std::uint64_t task_count, std::uint64_t rows_per_partition, std::uint64_t n_points);

// One task's update list regrouped by row partition: an update sits in the group of
// each partition that owns one of its endpoints (once when both share it), in list
// order. With many partitions, application then reads only its own group of every
// list instead of scanning every list whole, which would cost partitions x updates.
struct RoutedLeafUpdates {
    std::vector<GraphUpdate> entries;
    std::vector<std::uint64_t> offsets;  // group e is [offsets[e], offsets[e + 1]); empty list: no offsets
};

RoutedLeafUpdates route_leaf_updates(const std::vector<GraphUpdate>& list, std::uint64_t rows_per_partition,
                                     std::uint64_t partition_count);

// The same pushes in the same per-row order as apply_leaf_updates over the unrouted lists.
void apply_routed_leaf_updates(NeighborHeap& heap, const std::vector<RoutedLeafUpdates>& lists,
                               std::uint64_t rows_per_partition, std::uint64_t partition_count,
                               std::uint64_t n_points);

// From this many partitions on (3 or more), the lists are routed before application.
inline constexpr std::uint64_t LEAF_ROUTING_MIN_PARTITIONS = 3;

// A batch whose chunks can pair up more than this many times is generated and applied
// in consecutive slices against a copy of the worst distances taken before the batch.
// The batch grows with the thread count (64 chunks per thread), and in the first
// batches nearly every pair is kept, so without slices the pending lists would grow
// with the thread count too. Slices change nothing: every keep test still sees the
// heap as it stood before the batch, and every row still takes its pushes in chunk
// order.
inline constexpr std::uint64_t LEAF_SLICE_MAX_PAIRS = std::uint64_t{1} << 22;

inline std::uint64_t chunk_pair_bound(const LeafChunk& chunk) {
    const std::uint64_t m = chunk.length;
    return m * (m == 0 ? 0 : m - 1) / 2;
}

// Seeds the empty heap from every pair inside a leaf chunk, batch by batch.
template <class Kernel>
void initialize_from_leaves(NeighborHeap& heap, const ForestLeaves& leaves, std::uint64_t leaf_size,
                            std::span<const float> data, std::uint64_t n_points, std::uint64_t dim,
                            std::uint64_t slice_max_pairs = LEAF_SLICE_MAX_PAIRS) {
    std::vector<LeafChunk> chunks = cut_leaf_chunks(leaves, leaf_size);
    const std::uint64_t pool_threads = std::max<std::uint64_t>(pool_thread_count(), 1);
    const std::uint64_t batch_chunks = leaf_batch_chunks(pool_threads);
    std::uint64_t longest = 0;
    for (const LeafChunk& c : chunks) longest = std::max<std::uint64_t>(longest, c.length);
    const std::uint64_t capacity = leaf_update_capacity(batch_chunks, longest, pool_threads);
    // The batch size follows the pool; the split into tasks and partitions does not
    // change the heap, so it is capped.
    const std::uint64_t threads = std::min(pool_threads, MAX_UPDATE_TASKS);
    const std::uint64_t rows_per_partition = (n_points + threads - 1) / threads;
    // Partitions that own at least one row.
    const std::uint64_t partitions =
        rows_per_partition == 0 ? 0 : std::min(threads, (n_points + rows_per_partition - 1) / rows_per_partition);

    // Generation of one run of chunks against `worst`, then its application.
    auto run = [&](std::span<const LeafChunk> part, const WorstDistances& worst) {
        if (partitions >= LEAF_ROUTING_MIN_PARTITIONS) {
            std::vector<RoutedLeafUpdates> routed = parallel_map_collect(threads, [&](std::size_t t) {
                return route_leaf_updates(generate_leaf_updates<Kernel>(part, t, threads, capacity, data, dim, worst),
                                          rows_per_partition, partitions);
            });
            apply_routed_leaf_updates(heap, routed, rows_per_partition, partitions, n_points);
            return;
        }
        std::vector<std::vector<GraphUpdate>> lists = parallel_map_collect(threads, [&](std::size_t t) {
            return generate_leaf_updates<Kernel>(part, t, threads, capacity, data, dim, worst);
        });
        apply_leaf_updates(heap, lists, threads, rows_per_partition, n_points);
    };

    std::vector<float> snapshot;
    const std::span<const LeafChunk> all(chunks);
    for (std::uint64_t start = 0; start < all.size(); start += batch_chunks) {
        const std::span<const LeafChunk> batch =
            all.subspan(start, std::min<std::uint64_t>(batch_chunks, all.size() - start));
        std::uint64_t pairs = 0;
        for (const LeafChunk& c : batch) pairs += chunk_pair_bound(c);
        if (pairs <= slice_max_pairs || heap.n_neighbors == 0) {
            run(batch, heap_worst_distances(heap));
            continue;
        }
        snapshot.resize(heap.n_points);
        for (std::uint64_t r = 0; r < heap.n_points; ++r) snapshot[r] = heap.distances[r * heap.n_neighbors];
        const WorstDistances before{snapshot.data(), 1, heap.n_points};
        std::size_t first = 0;
        while (first < batch.size()) {
            std::size_t last = first;
            std::uint64_t slice_pairs = 0;
            // At least one chunk per slice, then as many as fit.
            do {
                slice_pairs += chunk_pair_bound(batch[last]);
                ++last;
            } while (last < batch.size() && slice_pairs + chunk_pair_bound(batch[last]) <= slice_max_pairs);
            run(batch.subspan(first, last - first), before);
            first = last;
        }
    }
    chunks.clear();
    chunks.shrink_to_fit();
}

}  // namespace quelm
