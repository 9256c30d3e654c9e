/*
 * Sizes the per-task, per-partition update buckets of the update phase. update_phase_sizing fixes
 * the task count, rows per partition, partition count and bucket capacity for the whole phase;
 * bucket_reservation picks each block's per-bucket reservation from them, and
 * prepare_update_buckets applies it, reusing buckets whose count already matches.
 */
#include "nndescent/update_buckets.hpp"

#include "core/checked_arithmetic.hpp"

namespace quelm {

UpdateBuckets make_update_buckets(std::uint64_t partition_count, std::uint64_t updates_per_task) {
    UpdateBuckets result;
    if (partition_count == 0) return result;
    // E.g. 1000 updates per task over 4 partitions gives 250 plus the slack per bucket.
    const std::uint64_t capacity = checked_add(updates_per_task / partition_count, BUCKET_CAPACITY_SLACK);
    // Checks that capacity elements fit in a byte count before any reserve.
    checked_bytes<GraphUpdate>(capacity);
    result.buckets.resize(partition_count);
    for (auto& bucket : result.buckets) bucket.reserve(capacity);
    return result;
}

UpdatePhaseSizing update_phase_sizing(std::uint64_t n_points, std::uint64_t max_candidates,
                                      std::uint64_t thread_count) {
    UpdatePhaseSizing s;
    s.task_count = std::max<std::uint64_t>(thread_count, 1);
    const std::uint64_t block = std::min(n_points, UPDATE_BLOCK_SIZE);
    // With K <= 60 the product stays far below 2^64; checked anyway for other callers.
    s.updates_per_task =
        checked_add(checked_mul(block, max_pairs_per_vertex(max_candidates)) / s.task_count, UPDATE_CAPACITY_BASE);
    // Ceiling division, at least 1: 10 points over 4 tasks gives 3 rows and then 4 partitions; 0
    // points gives 1 row and 0 partitions.
    s.rows_per_partition = std::max<std::uint64_t>(n_points / s.task_count + (n_points % s.task_count != 0), 1);
    s.partition_count = n_points / s.rows_per_partition + (n_points % s.rows_per_partition != 0);
    s.bucket_capacity =
        s.partition_count == 0 ? 0 : s.updates_per_task / s.partition_count + BUCKET_CAPACITY_SLACK;
    return s;
}

std::uint64_t bucket_reservation(const UpdatePhaseSizing& sizing, std::uint64_t vertices_per_task,
                                 std::uint64_t busy_tasks, std::uint64_t max_candidates) {
    if (sizing.partition_count == 0 || busy_tasks == 0) return 0;
    // Doubled because a kept pair can go to the buckets of both its endpoints.
    const std::uint64_t task_bound =
        checked_mul(checked_mul(vertices_per_task, max_pairs_per_vertex(max_candidates)), 2);
    const std::uint64_t per_bucket =
        task_bound / sizing.partition_count + (task_bound % sizing.partition_count != 0);
    const std::uint64_t budget_share = BUCKET_RESERVATION_BUDGET / busy_tasks / sizing.partition_count;
    const std::uint64_t r = std::min({sizing.bucket_capacity, per_bucket, MAX_BUCKET_RESERVATION, budget_share});
    // Reservations below the minimum become 0, so those buckets grow only on demand.
    return r < MIN_BUCKET_RESERVATION ? 0 : r;
}

void prepare_update_buckets(UpdateBuckets& target, std::uint64_t partition_count, std::uint64_t reservation) {
    // A matching count keeps every bucket's allocation and only drops its entries.
    if (target.buckets.size() == partition_count) {
        for (auto& bucket : target.buckets) bucket.clear();
        return;
    }
    target.buckets.clear();
    target.buckets.resize(partition_count);
    if (reservation > 0)
        for (auto& bucket : target.buckets) bucket.reserve(reservation);
}

}  // namespace quelm
