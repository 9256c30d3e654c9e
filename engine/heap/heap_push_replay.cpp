/*
 * Replays candidate pushes over a fixed set of proposals. Each iteration first empties a table of
 * n_vertices rows by max_candidates slots. It then walks the k proposals of every vertex in order
 * and pushes idx into row v with the forward priority and v into row idx with the reverse one,
 * through push_candidate. The index entries repeat in every iteration, but the proposal counter
 * keeps running, so each iteration reads its own priorities. replay_heap_pushes drops the table
 * and keeps only the count.
 */
#include "heap/heap_push_replay.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include "core/checked_arithmetic.hpp"
#include "heap/candidate_push.hpp"

namespace quelm {

namespace {

constexpr float EMPTY_PRIORITY = std::numeric_limits<float>::infinity();
constexpr std::int32_t EMPTY_INDEX = -1;

// Position 2 * proposal + side of the priority sequence. A proposal number past half
// the 64-bit range lies beyond any array, so the position saturates rather than wraps
// (the read then fails its bounds check instead of landing on a wrapped entry).
std::uint64_t priority_position(std::uint64_t proposal, std::uint64_t side) {
    // (max - 1) / 2 is 2^63 - 1, whose side-1 position is 2^64 - 1. Proposal 2^63 would wrap to
    // position 0, so it saturates to max and the read fails its bounds check.
    if (proposal > (std::numeric_limits<std::uint64_t>::max() - 1) / 2) return std::numeric_limits<std::uint64_t>::max();
    return 2 * proposal + side;
}

}  // namespace

HeapPushTable replay_heap_pushes_keeping_table(std::uint64_t n_vertices, std::uint64_t k,
                                               std::uint64_t max_candidates, std::uint64_t n_iters,
                                               const StridedArray<std::int32_t>& test_indices,
                                               const StridedArray<float>& test_priorities) {
    HeapPushTable table;
    // No iteration, no vertex or no proposal per vertex means no push, so the table stays
    // unallocated and pushes stays 0.
    if (n_iters == 0 || n_vertices == 0 || k == 0) return table;

    const std::size_t slots = checked_mul(n_vertices, max_candidates);
    (void)checked_bytes<float>(slots);
    std::vector<float>& priorities = table.priorities;
    std::vector<std::int32_t>& indices = table.indices;
    priorities.resize(slots);
    indices.resize(slots);
    const std::size_t K = static_cast<std::size_t>(max_candidates);

    std::uint64_t& pushes = table.pushes;
    std::uint64_t proposal = 0;  // (t * n_vertices + v) * k + j, counted rather than multiplied
    for (std::uint64_t t = 0; t < n_iters; ++t) {
        // Emptying every slot at the start of each iteration makes each iteration begin from the
        // same table, so repeated timings measure identical work.
        std::fill(priorities.begin(), priorities.end(), EMPTY_PRIORITY);
        std::fill(indices.begin(), indices.end(), EMPTY_INDEX);
        // entry restarts every iteration while proposal does not, so the index entries are reread
        // and the priority entries are not.
        std::uint64_t entry = 0;  // v * k + j
        for (std::uint64_t v = 0; v < n_vertices; ++v) {
            for (std::uint64_t j = 0; j < k; ++j, ++entry, ++proposal) {
                const std::int32_t idx = test_indices.flat(entry);
                // A negative entry makes no push and is not counted, but proposal still advances,
                // keeping later priority positions aligned.
                if (idx < 0) continue;

                const float forward = test_priorities.flat(priority_position(proposal, 0));
                // A zero-width row cannot take a push; this is raised after the forward priority
                // read, in the documented order.
                if (K == 0) fail_index_out_of_bounds(0, 0);
                const std::size_t row = static_cast<std::size_t>(v) * K;
                push_candidate(priorities.data() + row, indices.data() + row, K, idx, forward);

                const float reverse = test_priorities.flat(priority_position(proposal, 1));
                // idx is non-negative here, so widening it is exact. Its row is checked only after
                // the reverse priority has been read.
                check_index(static_cast<std::uint64_t>(idx), n_vertices);
                const std::size_t reverse_row = static_cast<std::size_t>(idx) * K;
                push_candidate(priorities.data() + reverse_row, indices.data() + reverse_row, K,
                               static_cast<std::int32_t>(v), reverse);
                // Counted per call, whether or not either push changed its row.
                pushes += 2;
            }
        }
    }
    return table;
}

std::uint64_t replay_heap_pushes(std::uint64_t n_vertices, std::uint64_t k, std::uint64_t max_candidates,
                                 std::uint64_t n_iters, const StridedArray<std::int32_t>& test_indices,
                                 const StridedArray<float>& test_priorities) {
    return replay_heap_pushes_keeping_table(n_vertices, k, max_candidates, n_iters, test_indices, test_priorities)
        .pushes;
}

}  // namespace quelm
