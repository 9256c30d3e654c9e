/*
 * Runs one NN-descent build. It first builds a projection forest, kept as flat trees or reduced to
 * leaves, and fills the heap from pairs within each leaf. It then repeats candidate sampling and
 * an update phase until an iteration's updates fall to the threshold or n_iters runs out. One
 * generator drives the forest and every candidate phase in turn, and the candidate buffers go back
 * into the workspace between iterations. Each iteration run adds one entry to every per-iteration
 * stats list.
 */
#pragma once
// The definition of build_knn_graph; included only by the per-kernel instantiation
// files, so each kernel's copy compiles in its own translation unit.
#include <algorithm>
#include <limits>
#include <utility>

#include "core/checked_arithmetic.hpp"
#include "core/internal_failure.hpp"
#include "core/worker_pool.hpp"
#include "nndescent/build_knn_graph.hpp"
#include "nndescent/leaf_updates.hpp"
#include "nndescent/local_join.hpp"
#include "nndescent/progress_text.hpp"
#include "nndescent/update_buckets.hpp"
#include "tree/breadth_first_forest.hpp"
#include "tree/forest_builder.hpp"

namespace quelm {



template <class Kernel>
NNDescentResult build_knn_graph(std::span<const float> data, std::uint64_t n_points, std::uint64_t dim, Kernel kernel,
                                const NNDescentConfig& config, SeededGenerator& generator, bool keep_forest,
                                std::uint64_t tree_build_strategy, std::uint64_t tree_batch_width) {
    (void)kernel;
    // Point ids are i32 throughout the graph.
    if (n_points > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        fail_assertion("n_points <= i32::MAX as usize");
    // Every progress line below is written only when verbose is set.
    const bool verbose = config.verbose != 0;
    NNDescentResult result;
    NNDescentStats& stats = result.stats;

    // 1. K.
    const std::uint64_t K = build_candidate_count(config.max_candidates, config.n_neighbors);

    // 2. Forest.
    const Instant forest_start = Instant::now();
    if (verbose) write_stdout(forest_line(config.n_trees));
    ForestLeaves leaves;
    const bool angular = config.angular_trees != 0;
    // Only a kept forest builds whole trees; otherwise only leaves are produced, breadth-first or
    // depth-first.
    if (keep_forest) {
        result.forest = build_flat_forest(data, n_points, dim, config.n_trees, config.leaf_size, generator, angular,
                                          config.max_depth);
        // With a kept forest the leaves are read back out of the flat trees.
        leaves = flat_forest_leaves(result.forest);
    } else if (tree_build_strategy == TREE_BUILD_BREADTH_FIRST) {
        leaves = build_leaf_forest_breadth_first(data, n_points, dim, config.n_trees, config.leaf_size, generator,
                                                 angular, config.max_depth, tree_batch_width);
    } else {
        leaves = build_leaf_forest(data, n_points, dim, config.n_trees, config.leaf_size, generator, angular,
                                   config.max_depth);
    }
    stats.forest_seconds = seconds_since(forest_start);

    // 3. Heap (not timed).
    result.heap = NeighborHeap(n_points, config.n_neighbors);
    // The heap is built with n_neighbors slots per row, while K may be smaller.
    NeighborHeap& heap = result.heap;

    // 4-10. Leaf initialization.
    const Instant leaf_start = Instant::now();
    if (verbose) write_stdout(leaves_line(leaves.size()));
    // Initialization proposes pairs from each leaf, sized by leaf_size, before any iteration reads
    // the heap.
    initialize_from_leaves<Kernel>(heap, leaves, config.leaf_size, data, n_points, dim);
    stats.leaf_initialization_seconds = seconds_since(leaf_start);

    // 11.
    if (verbose) write_stdout(iterations_line(config.n_iters));
    // Reserves min(n_iters, 64) entries, so a huge iteration limit does not allocate up front.
    const std::uint64_t reserved = std::min(config.n_iters, MAX_RESERVED_ITERATIONS);
    stats.candidate_seconds.reserve(reserved);
    stats.candidate_phases.reserve(reserved);
    stats.update_seconds.reserve(reserved);
    stats.update_generation_seconds.reserve(reserved);
    stats.update_application_seconds.reserve(reserved);
    stats.updates.reserve(reserved);
    CandidateWorkspace workspace;
    const std::uint64_t threshold = convergence_threshold(config.n_neighbors, config.delta, n_points);

    // 12. Iterations.
    std::uint64_t done = 0;
    // With n_iters = 0 no iteration runs and every per-iteration list stays empty.
    while (done < config.n_iters) {
        const std::uint64_t iteration = done + 1;

        const Instant candidate_start = Instant::now();
        // build_candidates draws from the same generator the forest used, so changing the forest's
        // draws changes the sampled candidates.
        auto [sets, phase_times] = build_candidates(heap, K, generator, workspace);
        stats.candidate_seconds.push_back(seconds_since(candidate_start));
        stats.candidate_phases.push_back(phase_times);

        const Instant update_start = Instant::now();
        const CandidateRows rows{sets.new_candidates.data(), sets.old_candidates.data(), sets.n_points,
                                 sets.max_candidates};
        const UpdatePhaseResult phase = run_update_phase<Kernel>(heap, rows, data, dim, K);
        stats.update_seconds.push_back(seconds_since(update_start));
        stats.update_generation_seconds.push_back(phase.generation_seconds);
        stats.update_application_seconds.push_back(phase.application_seconds);
        stats.updates.push_back(phase.updates);

        // The buffers return to the workspace so the next build_candidates can reuse their
        // storage.
        workspace.new_candidates = std::move(sets.new_candidates);
        workspace.old_candidates = std::move(sets.old_candidates);

        done = iteration;
        if (verbose) write_stdout(iteration_line(iteration, phase.updates));
        // The test is <=, so a threshold of 0 stops only on an iteration that reports 0 updates.
        if (phase.updates <= threshold) {
            if (verbose) write_stdout(converged_line(iteration));
            break;
        }
    }

    // 13. Final release of the candidate buffers.
    const Instant release_start = Instant::now();
    workspace = CandidateWorkspace{};
    const double release_seconds = seconds_since(release_start);
    // The release time is charged to the last iteration; when no iteration ran, it is dropped.
    if (!stats.candidate_seconds.empty() && !stats.candidate_phases.empty()) {
        stats.candidate_seconds.back() += release_seconds;
        stats.candidate_phases.back().release += release_seconds;
    }

    // 14.
    if (verbose) {
        TimingBreakdownTotals totals;
        totals.forest_seconds = stats.forest_seconds;
        totals.leaf_initialization_seconds = stats.leaf_initialization_seconds;
        for (double s : stats.candidate_seconds) totals.candidate_seconds += s;
        for (double s : stats.update_seconds) totals.update_seconds += s;
        // The iteration count is the number of entries in the updates list, including the one that
        // converged.
        totals.iterations = stats.updates.size();
        write_timing_breakdown(totals);
    }
    return result;
}

#define QUELM_INSTANTIATE_BUILD_KNN_GRAPH(KERNEL)                                                                 \
    template NNDescentResult build_knn_graph<KERNEL>(std::span<const float>, std::uint64_t, std::uint64_t, KERNEL, \
                                                     const NNDescentConfig&, SeededGenerator&, bool,               \
                                                     std::uint64_t, std::uint64_t);

}  // namespace quelm
