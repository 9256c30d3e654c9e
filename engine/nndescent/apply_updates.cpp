/*
 * Applies proposed graph updates to the neighbour heap without locks by giving each parallel task
 * a disjoint range of rows. An update touching rows p and q is pushed only by the tasks whose
 * ranges hold p or q. Every variant walks its lists in their stored order, so each row sees its
 * pushes in that order. There are three variants: scanning whole lists per partition, applying
 * updates pre-grouped by partition, and applying per-task buckets while counting accepted pushes.
 * Small helpers size the leaf chunks, the batches and the update buffers.
 */
#include <algorithm>
#include <numeric>

#include "core/worker_pool.hpp"
#include "nndescent/leaf_updates.hpp"
#include "nndescent/local_join.hpp"

namespace quelm {

std::vector<LeafChunk> cut_leaf_chunks(const ForestLeaves& leaves, std::uint64_t leaf_size) {
    // A leaf size of 0 is treated as 1, so the chunk arithmetic never divides by zero.
    const std::size_t width = static_cast<std::size_t>(std::max<std::uint64_t>(leaf_size, 1));
    std::size_t count = 0;
    for (const auto& leaf : leaves) {
        std::size_t m = 0;
        while (m < leaf.size() && leaf[m] >= 0) ++m;
        // A leaf's valid ids end at its first negative entry; for example, 7 ids at width 3 give
        // ceil(7/3) = 3 chunks.
        count += (m + width - 1) / width;
    }
    std::vector<LeafChunk> chunks;
    // The first pass counts exactly, so this reserve is the final size.
    chunks.reserve(count);
    // Chunks point into leaf storage, so the leaves must outlive them; a leaf's last chunk may be
    // short, for example lengths 3, 3 and 1 for 7 ids.
    for (const auto& leaf : leaves) {
        std::size_t m = 0;
        while (m < leaf.size() && leaf[m] >= 0) ++m;
        for (std::size_t start = 0; start < m; start += width)
            chunks.push_back(LeafChunk{leaf.data() + start, std::min(width, m - start)});
    }
    return chunks;
}

std::uint64_t leaf_batch_chunks(std::uint64_t thread_count) {
    // Saturates instead of wrapping when thread_count times the per-thread factor would overflow.
    const std::uint64_t scaled =
        thread_count > UINT64_MAX / LEAF_BATCH_CHUNKS_PER_THREAD ? UINT64_MAX : thread_count * LEAF_BATCH_CHUNKS_PER_THREAD;
    // Never fewer than MIN_LEAF_BATCH_CHUNKS, even for one thread.
    return std::max(scaled, MIN_LEAF_BATCH_CHUNKS);
}

namespace {

// Pushes touch rows in random order; asking for the worst distances of an update a
// little ahead keeps the application loops from waiting on memory.
constexpr std::size_t APPLY_PREFETCH_DISTANCE = 32;

inline void prefetch_endpoint_rows(const NeighborHeap& heap, const GraphUpdate& u, std::uint64_t lo, std::uint64_t hi) {
    // The cast through int64 sign-extends, so a negative id becomes a huge value that falls
    // outside every [lo, hi).
    const std::uint64_t p = static_cast<std::uint64_t>(static_cast<std::int64_t>(u.p));
    const std::uint64_t q = static_cast<std::uint64_t>(static_cast<std::int64_t>(u.q));
    const std::uint64_t k = heap.n_neighbors;
    // Only rows this task owns are prefetched; the other endpoint belongs to another partition.
    if (p >= lo && p < hi) {
        // The second argument 1 asks for the line in preparation for a write, since the push may
        // modify the row.
        __builtin_prefetch(heap.distances.data() + p * k, 1);
        __builtin_prefetch(heap.indices.data() + p * k, 1);
    }
    if (q >= lo && q < hi) {
        __builtin_prefetch(heap.distances.data() + q * k, 1);
        __builtin_prefetch(heap.indices.data() + q * k, 1);
    }
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
}  // namespace

std::uint64_t leaf_update_capacity(std::uint64_t batch_chunks, std::uint64_t longest_chunk,
                                   std::uint64_t thread_count) {
    // Computes chunks × longest² / (2 × threads); for example, 64 chunks of up to 10 points on 4
    // threads give 6400 / 8 = 800 before clamping.
    const std::uint64_t numerator = saturating_mul(saturating_mul(batch_chunks, longest_chunk), longest_chunk);
    const std::uint64_t denominator = saturating_mul(2, thread_count);
    // The saturated product is zero only when thread_count is zero.
    if (denominator == 0) fail_divide_by_zero();
    return std::clamp(numerator / denominator, MIN_LEAF_UPDATE_CAPACITY, MAX_LEAF_UPDATE_CAPACITY);
}

void apply_leaf_updates(NeighborHeap& heap, const std::vector<std::vector<GraphUpdate>>& lists,
                        std::uint64_t task_count, std::uint64_t rows_per_partition, std::uint64_t n_points) {
    // With zero-width rows or zero-size partitions nothing can be pushed, so this returns quietly.
    if (heap.n_neighbors == 0 || rows_per_partition == 0) return;
    if (n_points > heap.n_points) fail_index_out_of_bounds(heap.n_points, n_points);
    // Partitions that start at or past n_points own no row; don't even schedule them.
    const std::uint64_t busy =
        std::min(task_count, n_points / rows_per_partition + (n_points % rows_per_partition != 0));
    // busy is ceil(n / rows) capped at task_count; for example, n = 10, 4 rows and 8 tasks give 3
    // partitions: [0,4), [4,8) and [8,10).
    parallel_for_each_index(busy, [&](std::size_t e) {
        const std::uint64_t lo = e * rows_per_partition;
        const std::uint64_t hi = std::min(lo + rows_per_partition, n_points);
        // Every task scans every list in full, so each row takes its pushes in list order however
        // the rows are partitioned.
        for (const auto& list : lists) {
            const std::size_t len = list.size();
            for (std::size_t i = 0; i < len; ++i) {
                const GraphUpdate& u = list[i];
                if (i + APPLY_PREFETCH_DISTANCE < len) prefetch_endpoint_rows(heap, list[i + APPLY_PREFETCH_DISTANCE], lo, hi);
                const std::uint64_t p = static_cast<std::uint64_t>(static_cast<std::int64_t>(u.p));
                const std::uint64_t q = static_cast<std::uint64_t>(static_cast<std::int64_t>(u.q));
                // When p and q share a partition, both pushes happen in this task.
                if (p >= lo && p < hi) push_into_row(heap, p, u.q, u.distance);
                if (q >= lo && q < hi) push_into_row(heap, q, u.p, u.distance);
            }
        }
    });
}

RoutedLeafUpdates route_leaf_updates(const std::vector<GraphUpdate>& list, std::uint64_t rows_per_partition,
                                     std::uint64_t partition_count) {
    RoutedLeafUpdates routed;
    // Empty input leaves offsets empty, and apply_routed_leaf_updates skips such lists.
    if (list.empty()) return routed;
    if (rows_per_partition == 0) fail_divide_by_zero();
    // A counting sort by partition: count into offsets[e + 1], prefix-sum, then scatter.
    routed.offsets.assign(partition_count + 1, 0);
    auto group = [&](std::int32_t id) {
        // A negative id converts to a huge value and fails this bounds check.
        const std::uint64_t e = static_cast<std::uint64_t>(id) / rows_per_partition;
        if (e >= partition_count) fail_index_out_of_bounds(partition_count, e);
        return e;
    };
    for (const GraphUpdate& u : list) {
        const std::uint64_t ep = group(u.p), eq = group(u.q);
        // An update goes once to each distinct partition of its endpoints; for example, with 4
        // rows per partition, p = 2 and q = 9 count into partitions 0 and 2.
        ++routed.offsets[ep + 1];
        if (eq != ep) ++routed.offsets[eq + 1];
    }
    // After this, offsets[e] is where partition e's group starts and offsets[partition_count] is
    // the total.
    for (std::uint64_t e = 0; e < partition_count; ++e) routed.offsets[e + 1] += routed.offsets[e];
    routed.entries.resize(routed.offsets[partition_count]);
    // One write cursor per group; the second pass repeats the same walk, so list order is kept
    // within each group.
    std::vector<std::uint64_t> cursor(routed.offsets.begin(), routed.offsets.end() - 1);
    for (const GraphUpdate& u : list) {
        const std::uint64_t ep = group(u.p), eq = group(u.q);
        routed.entries[cursor[ep]++] = u;
        if (eq != ep) routed.entries[cursor[eq]++] = u;
    }
    return routed;
}

void apply_routed_leaf_updates(NeighborHeap& heap, const std::vector<RoutedLeafUpdates>& lists,
                               std::uint64_t rows_per_partition, std::uint64_t partition_count,
                               std::uint64_t n_points) {
    if (heap.n_neighbors == 0 || rows_per_partition == 0) return;
    if (n_points > heap.n_points) fail_index_out_of_bounds(heap.n_points, n_points);
    // Unlike apply_leaf_updates, all partition_count partitions are scheduled; the lists must have
    // been routed with the same rows_per_partition and partition_count.
    parallel_for_each_index(partition_count, [&](std::size_t e) {
        const std::uint64_t lo = e * rows_per_partition;
        const std::uint64_t hi = std::min(lo + rows_per_partition, n_points);
        for (const RoutedLeafUpdates& list : lists) {
            if (list.offsets.empty()) continue;
            const GraphUpdate* group = list.entries.data() + list.offsets[e];
            const std::size_t len = static_cast<std::size_t>(list.offsets[e + 1] - list.offsets[e]);
            for (std::size_t i = 0; i < len; ++i) {
                const GraphUpdate& u = group[i];
                if (i + APPLY_PREFETCH_DISTANCE < len) prefetch_endpoint_rows(heap, group[i + APPLY_PREFETCH_DISTANCE], lo, hi);
                // A plain cast is used here because routing has already rejected ids outside the
                // partitions.
                const std::uint64_t p = static_cast<std::uint64_t>(u.p);
                const std::uint64_t q = static_cast<std::uint64_t>(u.q);
                // Both range tests are still needed: a group also holds updates whose other
                // endpoint lies in another partition.
                if (p >= lo && p < hi) push_into_row(heap, p, u.q, u.distance);
                if (q >= lo && q < hi) push_into_row(heap, q, u.p, u.distance);
            }
        }
    });
}

std::uint64_t apply_updates(NeighborHeap& heap, std::uint64_t rows_per_partition, std::uint64_t partition_count,
                            const std::vector<UpdateBuckets>& task_buckets) {
    // Here a zero width fails instead of returning quietly as the leaf variants do.
    if (heap.n_neighbors == 0) fail_divide_by_zero();
    if (rows_per_partition == 0) fail_divide_by_zero();
    // One count per partition, summed in partition order after the loop.
    std::vector<std::uint64_t> counts(partition_count, 0);
    const std::uint64_t n = heap.n_points;
    // Partition ranges are clipped to heap.n_points, not to a caller-given count.
    parallel_for_each_index(partition_count, [&](std::size_t e) {
        const std::uint64_t lo = e * rows_per_partition;
        const std::uint64_t hi = std::min(lo + rows_per_partition, n);
        std::uint64_t count = 0;
        for (const UpdateBuckets& task : task_buckets) {
            if (task.buckets.empty()) continue;  // a task that had no vertex this phase
            // A task that has buckets must have one for each partition.
            if (e >= task.buckets.size()) fail_index_out_of_bounds(task.buckets.size(), e);
            const std::vector<GraphUpdate>& bucket = task.buckets[e];
            const std::size_t len = bucket.size();
            for (std::size_t i = 0; i < len; ++i) {
                const GraphUpdate& u = bucket[i];
                if (i + APPLY_PREFETCH_DISTANCE < len) prefetch_endpoint_rows(heap, bucket[i + APPLY_PREFETCH_DISTANCE], lo, hi);
                const std::uint64_t p = static_cast<std::uint64_t>(static_cast<std::int64_t>(u.p));
                const std::uint64_t q = static_cast<std::uint64_t>(static_cast<std::int64_t>(u.q));
                // The bool result of push_into_row adds 0 or 1, so count is the number of accepted
                // pushes.
                if (p >= lo && p < hi) count += push_into_row(heap, p, u.q, u.distance);
                if (q >= lo && q < hi) count += push_into_row(heap, q, u.p, u.distance);
            }
        }
        counts[e] = count;
    });
    // Summing after the loop in partition order keeps the total independent of thread scheduling.
    return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0});
}

}  // namespace quelm
