#pragma once
// Routing of local-join proposals from the task that generated them to the row
// partitions that own their endpoints. Every generating task owns one UpdateBuckets
// (one bucket per row partition); application task e drains bucket e of every task in
// task order, so each heap row has a single writer and receives its pushes in
// generation order, whatever the thread count.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "nndescent/graph_update.hpp"

namespace quelm {

inline constexpr std::uint64_t UPDATE_BLOCK_SIZE = 16384;
inline constexpr std::uint64_t UPDATE_CAPACITY_BASE = 1024;
inline constexpr std::uint64_t BUCKET_CAPACITY_SLACK = 64;

// Allocates whole cache lines: every append moves a bucket's end pointer, and the
// bucket headers of two generating tasks must never share a line.
template <class T>
struct CacheLineAllocator {
    using value_type = T;
    static constexpr std::size_t LINE = 64;
    CacheLineAllocator() = default;
    template <class U>
    CacheLineAllocator(const CacheLineAllocator<U>&) {}
    T* allocate(std::size_t n) {
        const std::size_t bytes = (n * sizeof(T) + LINE - 1) / LINE * LINE;
        return static_cast<T*>(::operator new(bytes, std::align_val_t{LINE}));
    }
    void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t{LINE}); }
    friend bool operator==(const CacheLineAllocator&, const CacheLineAllocator&) { return true; }
};

using Bucket = std::vector<GraphUpdate>;
using BucketList = std::vector<Bucket, CacheLineAllocator<Bucket>>;

struct UpdateBuckets {
    // Bucket e holds the updates with an endpoint in row partition e, in append order.
    // A task that has no vertex in the current phase holds no buckets at all.
    BucketList buckets;
};

// P empty buckets, each with room for floor(U / P) + BUCKET_CAPACITY_SLACK updates.
// P = 0 gives no buckets.
UpdateBuckets make_update_buckets(std::uint64_t partition_count, std::uint64_t updates_per_task);

// The sizing of one update phase, fixed at its start.
struct UpdatePhaseSizing {
    std::uint64_t task_count = 1;          // T' = max(T, 1)
    std::uint64_t updates_per_task = 0;    // U
    std::uint64_t rows_per_partition = 1;  // R
    std::uint64_t partition_count = 0;     // P
    std::uint64_t bucket_capacity = 0;     // floor(U / P) + slack
};

// n_points = n, max_candidates = K, thread_count = T (the pool's; 0 is read as 1).
UpdatePhaseSizing update_phase_sizing(std::uint64_t n_points, std::uint64_t max_candidates,
                                      std::uint64_t thread_count);

// Most pairs one vertex can put forward: K^2 new x old plus K(K-1)/2 new x new.
inline std::uint64_t max_pairs_per_vertex(std::uint64_t max_candidates) {
    const std::uint64_t k = max_candidates;
    return k * k + (k * (k == 0 ? 0 : k - 1)) / 2;
}

// The reservation actually made per bucket. The nominal capacity counts every task
// and every partition as if the busiest block fell on each of them; with many threads
// that multiplies into gigabytes that are never filled. The reservation is therefore
// bounded by what one task can append in one block (every pair of each of its vertices
// kept, each stored twice) spread over the partitions, by a ceiling per bucket and by
// a budget shared by all busy tasks; tiny hints are dropped. Buckets grow on demand
// and keep their growth for the rest of the phase, and the content never depends on
// any of this.
std::uint64_t bucket_reservation(const UpdatePhaseSizing& sizing, std::uint64_t vertices_per_task,
                                 std::uint64_t busy_tasks, std::uint64_t max_candidates);

inline constexpr std::uint64_t MAX_BUCKET_RESERVATION = std::uint64_t{1} << 20;
inline constexpr std::uint64_t BUCKET_RESERVATION_BUDGET = std::uint64_t{1} << 23;  // updates, all tasks
inline constexpr std::uint64_t MIN_BUCKET_RESERVATION = 16;

// Gives `target` P buckets reserved to `reservation` updates each, unless it already
// has its buckets (then only empties them).
void prepare_update_buckets(UpdateBuckets& target, std::uint64_t partition_count, std::uint64_t reservation);

}  // namespace quelm
