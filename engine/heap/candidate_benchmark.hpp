#pragma once
// Candidate building on a k-NN graph that a caller supplies, for measuring the step on
// its own: the caller's ids, distances and new-flags are copied slot by slot into a
// fresh heap (no heap order imposed), and one candidate building runs on it with a
// generator seeded with a fixed value, so that equal input gives equal candidates.
#include <cstdint>

#include "core/strided_array.hpp"
#include "heap/candidate_sets.hpp"
#include "heap/neighbor_heap.hpp"

namespace quelm {

inline constexpr std::uint64_t CANDIDATE_BENCHMARK_SEED = 42;

// The heap of ids.extent(0) rows of ids.extent(1) slots, slot (i, j) taking
// ids(i, j), distances(i, j) and flags(i, j). distances and flags may be larger than
// ids (the rest is ignored); a smaller one is an internal failure (out-of-range
// index), found for row i before its columns and for column j as the copy reaches it,
// distances before flags. Also internal failures, raised during the copy so that
// candidate building never reaches a row or slot that does not exist: an id at or
// beyond the number of rows, and any id >= 0 when max_candidates is 0.
NeighborHeap copy_graph_for_candidates(const StridedArray<std::int32_t>& ids, const StridedArray<float>& distances,
                                       const StridedArray<std::uint8_t>& flags, std::uint64_t max_candidates);

// The copy, then build_candidates_standalone with max_candidates unchanged and a
// generator seeded with CANDIDATE_BENCHMARK_SEED. Runs on the calling thread's pool.
CandidateSets candidates_of_graph(const StridedArray<std::int32_t>& ids, const StridedArray<float>& distances,
                                  const StridedArray<std::uint8_t>& flags, std::uint64_t max_candidates);

}  // namespace quelm
