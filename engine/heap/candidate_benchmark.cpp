/*
 * Validates and copies a caller's k-NN graph into a fresh heap, then hands that heap to
 * build_candidates_standalone; copy_graph_for_candidates does all range checking so that the build
 * only ever sees ids that name existing rows.
 */
#include "heap/candidate_benchmark.hpp"

#include <cstddef>

#include "core/seeded_generator.hpp"
#include "heap/candidate_building.hpp"

namespace quelm {

NeighborHeap copy_graph_for_candidates(const StridedArray<std::int32_t>& ids, const StridedArray<float>& distances,
                                       const StridedArray<std::uint8_t>& flags, std::uint64_t max_candidates) {
    const std::uint64_t n_points = ids.extent(0);
    const std::uint64_t n_neighbors = ids.extent(1);
    NeighborHeap heap = NeighborHeap::create(n_points, n_neighbors);
    // With zero rows or zero slots, nothing is checked, not even max_candidates.
    if (n_points == 0 || n_neighbors == 0) return heap;

    for (std::uint64_t i = 0; i < n_points; ++i) {
        // Row checks precede the column loop, so a short distances or flags array fails at row i
        // before any column check.
        check_index(i, distances.extent(0));
        check_index(i, flags.extent(0));
        // Row-major slot offset: with 10 neighbors, row 3 starts at slot 30.
        const std::size_t base = static_cast<std::size_t>(i * n_neighbors);
        for (std::uint64_t j = 0; j < n_neighbors; ++j) {
            check_index(j, distances.extent(1));
            check_index(j, flags.extent(1));
            const std::int32_t id = ids.at(i, j);
            if (id >= 0) {
                // Candidate rows exist for ids below n_points only, and hold
                // max_candidates slots each.
                check_index(static_cast<std::uint64_t>(id), n_points);
                // Index 0 is out of range only for extent 0, so this fails exactly when
                // max_candidates is 0.
                check_index(0, max_candidates);
            }
            // Negative ids are copied unchanged; candidate building skips them as empty slots.
            heap.indices[base + j] = id;
            heap.distances[base + j] = distances.at(i, j);
            heap.flags[base + j] = flags.at(i, j);
        }
    }
    return heap;
}

CandidateSets candidates_of_graph(const StridedArray<std::int32_t>& ids, const StridedArray<float>& distances,
                                  const StridedArray<std::uint8_t>& flags, std::uint64_t max_candidates) {
    NeighborHeap heap = copy_graph_for_candidates(ids, distances, flags, max_candidates);
    // The generator is reseeded on every call, so repeated calls on equal input give equal
    // candidates.
    SeededGenerator generator = seed_generator_from_u64(CANDIDATE_BENCHMARK_SEED);
    return build_candidates_standalone(heap, max_candidates, generator);
}

}  // namespace quelm
