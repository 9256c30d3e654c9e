#pragma once
// Candidate building, the first step of every NN-descent iteration: each heap entry
// (v, j) = u proposes u to v's candidate row and v to u's, into the new rows when the
// entry's flag is set and into the old rows otherwise, each proposal with a random
// priority; rows keep the K smallest priorities with distinct ids. Entries that reached
// their own vertex's new row then lose their new-flag.
//
// Small inputs and one-thread pools run sequentially (two draws per entry). Otherwise
// the vertices are cut into T chunks, each with its own generator seeded from the
// build generator (one draw per entry, shared by both proposals); proposals into
// another chunk travel as messages delivered after every chunk ran, by destination
// chunk in source-chunk order. Results are deterministic for a heap, K, generator
// state and T.
#include <cstdint>
#include <span>
#include <utility>

#include "heap/candidate_phase_times.hpp"
#include "heap/candidate_sets.hpp"
#include "heap/candidate_workspace.hpp"
#include "heap/neighbor_heap.hpp"
#include "core/seeded_generator.hpp"

namespace quelm {

// From this many points, with at least two pool threads, the parallel path is taken.
inline constexpr std::uint64_t PARALLEL_CANDIDATE_THRESHOLD = 256;
// Builds never use rows wider than this: K = min(max_candidates, n_neighbors, 60).
inline constexpr std::uint64_t MAX_CANDIDATES_LIMIT = 60;

// One iteration's candidates, in the workspace's reused arrays. The heap changes only
// in its new-flags. Returns the sets (whose id arrays the caller moves back into the
// workspace after use) and the five phase times.
std::pair<CandidateSets, CandidatePhaseTimes> build_candidates(NeighborHeap& heap, std::uint64_t max_candidates,
                                                               SeededGenerator& generator,
                                                               CandidateWorkspace& workspace);

// The same path choice, draws, pushes and marking on freshly allocated arrays, without
// timing.
CandidateSets build_candidates_standalone(NeighborHeap& heap, std::uint64_t max_candidates,
                                          SeededGenerator& generator);

// Clears the new-flag of every heap entry (i, j) = u whose id stands in i's new row.
void mark_sampled_as_old(NeighborHeap& heap, std::span<const std::int32_t> new_ids, std::uint64_t max_candidates);

}  // namespace quelm
