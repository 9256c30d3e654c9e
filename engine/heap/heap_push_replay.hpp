#pragma once
// Replays the bounded pushes of candidate building on caller-supplied proposals, so
// that the push itself can be timed on the same work again and again. Each proposal
// (v, idx) pushes idx into row v with its forward priority and v into row idx with its
// reverse priority, into a table of n_vertices rows of max_candidates slots that is
// emptied at the start of every iteration.
#include <cstdint>
#include <vector>

#include "core/strided_array.hpp"

namespace quelm {

// test_indices: entry v * k + j of its row-major sequence is the j-th proposal of
// vertex v (negative: none). test_priorities: entry 2 * ((t * n_vertices + v) * k + j)
// is the forward priority of that proposal in iteration t, the next one its reverse
// priority. Returns the number of push calls (two per non-negative proposal and
// iteration), whether or not a push changed its row.
//
// A read beyond either test array, a proposal with max_candidates 0 and a proposed
// index at or beyond n_vertices are internal failures, raised at that access (for one
// proposal in the order: index entry, forward priority, forward row, reverse priority,
// reverse row) before anything outside the arrays or the table is touched.
std::uint64_t replay_heap_pushes(std::uint64_t n_vertices, std::uint64_t k, std::uint64_t max_candidates,
                                 std::uint64_t n_iters, const StridedArray<std::int32_t>& test_indices,
                                 const StridedArray<float>& test_priorities);

// The table as the last iteration left it: row v is slots v * max_candidates ..
// (v + 1) * max_candidates - 1, each row a max-heap on priority, empty slots (+inf, -1).
struct HeapPushTable {
    std::uint64_t pushes = 0;
    std::vector<float> priorities;
    std::vector<std::int32_t> indices;
};

// The same replay, keeping the table (empty when no iteration ran).
HeapPushTable replay_heap_pushes_keeping_table(std::uint64_t n_vertices, std::uint64_t k,
                                               std::uint64_t max_candidates, std::uint64_t n_iters,
                                               const StridedArray<std::int32_t>& test_indices,
                                               const StridedArray<float>& test_priorities);

}  // namespace quelm
