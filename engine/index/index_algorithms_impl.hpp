/*
 * Builds the full Index and the GraphOnlyIndex from a BuildConfig, and prepares the full index's
 * search graph, all templated on the distance kernel. Both builds start in run_common_build, which
 * checks the input length, runs the NN-descent driver and sorts every heap row. Index::build then
 * keeps up to n_search_trees trees, the point data and the neighbour arrays, and leaves an
 * edge-free graph with prepared false. Index::prepare later diversifies the forward and reverse
 * rows and hands the graph and its distance floor to finish_preparation. The macro at the end
 * emits all three templates for one kernel.
 */
#pragma once
// The definitions of the per-kernel index algorithms (full build, graph-only build,
// preparation); included only by the per-kernel instantiation files.
#include <algorithm>
#include <utility>

#include "core/checked_arithmetic.hpp"
#include "core/internal_failure.hpp"
#include "core/worker_pool.hpp"
#include "graph/occlusion_pruning.hpp"
#include "index/build_defaults.hpp"
#include "index/graph_only_index.hpp"
#include "index/index.hpp"
#include "index/preparation_steps.hpp"
#include "nndescent/build_knn_graph.hpp"
#include "nndescent/progress_text.hpp"

namespace quelm {

// What both builds share: the sorted heap, the forest (full build only) and the times.
struct CommonBuild {
    NNDescentResult result;
    // Wall time of sort_rows alone, kept apart from the driver's own stats.
    double sort_seconds = 0;
};

// Steps 2 to 6 of both builds (the caller has read the start instant).
template <class Kernel>
CommonBuild run_common_build(const BuildConfig& config, bool keep_forest) {
    const std::span<const float> data = config.data_view();
    // The driver reads n x dim values; a shorter array would be read past its end.
    check_eq(static_cast<std::uint64_t>(data.size()), checked_mul(config.n_points, config.dim));
    const NNDescentConfig nn_config = nn_descent_config_for(config);
    SeededGenerator generator = seed_generator_from_u64(config.seed);
    // With a kept forest the strategy is forced to 0, which build_knn_graph treats as depth-first;
    // breadth-first is only honoured when the forest is discarded.
    const std::uint64_t strategy = keep_forest ? 0 : static_cast<std::uint64_t>(config.tree_build_strategy);
    CommonBuild out;
    // build_knn_graph ignores the kernel object and uses only its type, so a default-constructed
    // one is enough.
    out.result = build_knn_graph<Kernel>(data, config.n_points, config.dim, Kernel{}, nn_config, generator,
                                         keep_forest, strategy, config.tree_batch_width);
    const Instant sort_start = Instant::now();
    // Rows are sorted before any correction, so the raw and the corrected distance arrays share
    // the slot order of heap.indices.
    out.result.heap.sort_rows();
    out.sort_seconds = seconds_since(sort_start);
    return out;
}

// correction(x) for every element, in array order, into a new array of full size.
inline std::vector<float> corrected_distances(std::span<const float> distances, DistanceCorrection correction) {
    // Sized up front so that every branch writes by index into a full-size array.
    std::vector<float> out(distances.size());
    // A generic lambda, so each case gets its own loop over the named correction function.
    auto fill = [&](auto f) {
        for (std::size_t i = 0; i < distances.size(); ++i) out[i] = f(distances[i]);
    };
    switch (correction) {
        case DistanceCorrection::Sqrt:
            fill(correct_sqrt);
            break;
        case DistanceCorrection::LogSimilarity:
            fill(correct_log_similarity);
            break;
        case DistanceCorrection::ReciprocalDot:
            fill(correct_reciprocal_dot);
            break;
        case DistanceCorrection::None:
            std::copy(distances.begin(), distances.end(), out.begin());
            break;
    }
    return out;
}

template <class Kernel>
Index Index::build(BuildConfig config, DistanceCorrection correction) {
    const Instant start = Instant::now();
    CommonBuild common = run_common_build<Kernel>(config, true);
    NeighborHeap& heap = common.result.heap;
    // When this is true the sorted raw distances are kept as well as the corrected ones.
    const bool corrected = correction != DistanceCorrection::None;

    Index index;
    const Instant correction_start = Instant::now();
    // corrected_distances always allocates a new array, even for None, so heap.distances stays
    // intact for the raw copy moved out below.
    index.neighbor_distances = corrected_distances(heap.distances, correction);
    const double distance_correction_seconds = seconds_since(correction_start);
    const double nn_seconds = nn_descent_seconds(common.result.stats);

    std::vector<FlatTree>& forest = common.result.forest;
    // The min is taken in 64 bits before narrowing: 10 trees built with 4 requested keeps 4, while
    // 2 built with 4 requested keeps both.
    const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(config.n_search_trees, forest.size()));
    forest.resize(kept);
    index.search_trees = std::move(forest);

    const double total_seconds = seconds_since(start);
    BuildStats& stats = index.build_stats;
    stats.nn_descent_stats = std::move(common.result.stats);
    stats.sort_seconds = common.sort_seconds;
    stats.distance_correction_seconds = distance_correction_seconds;
    stats.search_graph_seconds = 0;
    stats.layout_seconds = 0;
    // Raw graph time is driver time plus sorting plus correction; the forest trimming and data
    // copy that follow are counted only in total_seconds.
    stats.raw_graph_seconds = distance_correction_seconds + (nn_seconds + common.sort_seconds);
    stats.total_seconds = total_seconds;

    // The sorted, uncorrected distances are the heap's own array: moved, not copied.
    if (corrected) index.raw_neighbor_distances = std::move(heap.distances);
    // Owned input is moved into the index; a borrowed span is copied element by element, so the
    // index owns its data in both cases.
    if (auto* owned = std::get_if<std::vector<float>>(&config.data)) {
        index.data = std::move(*owned);
    } else {
        const std::span<const float> view = std::get<std::span<const float>>(config.data);
        index.data.assign(view.begin(), view.end());
    }
    // Until prepare runs, the graph has no edges and layout_order is the identity 0..n-1.
    index.search_graph = SearchGraph::edge_free(config.n_points);
    index.layout_order.resize(config.n_points);
    for (std::uint64_t i = 0; i < config.n_points; ++i) index.layout_order[i] = i;

    index.neighbor_indices = std::move(heap.indices);
    index.n_points = config.n_points;
    index.dim = config.dim;
    index.distance_correction = correction;
    index.n_neighbors = config.n_neighbors;
    index.search_tree_leaf_budget = config.search_tree_leaf_budget;
    index.seed = config.seed;
    // +inf until preparation, the same value distance_floor_of returns when no distance is finite.
    index.distance_floor = std::numeric_limits<float>::infinity();
    index.diversify_prob = config.diversify_prob;
    index.pruning_degree_multiplier = config.pruning_degree_multiplier;
    // prepare does its work only while this is false.
    index.prepared = false;
    // The heap's indices and distances were moved out above; resetting it frees what is left, such
    // as its flags.
    heap = NeighborHeap{};
    return index;
}

template <class Kernel>
GraphOnlyIndex GraphOnlyIndex::build(BuildConfig config, DistanceCorrection correction) {
    const Instant start = Instant::now();
    CommonBuild common = run_common_build<Kernel>(config, false);
    NeighborHeap& heap = common.result.heap;

    GraphOnlyIndex index;
    const Instant correction_start = Instant::now();
    // Without a correction the heap's array is moved in, not copied, and no raw copy is kept in
    // either case.
    if (correction != DistanceCorrection::None)
        index.neighbor_distances = corrected_distances(heap.distances, correction);
    else
        index.neighbor_distances = std::move(heap.distances);
    const double distance_correction_seconds = seconds_since(correction_start);
    const double nn_seconds = nn_descent_seconds(common.result.stats);

    index.neighbor_indices = std::move(heap.indices);
    index.n_points = config.n_points;
    index.n_neighbors = config.n_neighbors;
    const double total_seconds = seconds_since(start);
    BuildStats& stats = index.build_stats;
    stats.nn_descent_stats = std::move(common.result.stats);
    stats.sort_seconds = common.sort_seconds;
    stats.distance_correction_seconds = distance_correction_seconds;
    stats.raw_graph_seconds = (nn_seconds + common.sort_seconds) + distance_correction_seconds;
    stats.total_seconds = total_seconds;

    // Owned input is not kept: release it before returning.
    heap = NeighborHeap{};
    // config is taken by value, so replacing the variant with an empty span destroys an owned
    // vector here.
    config.data = std::span<const float>{};
    return index;
}

template <class Kernel>
void Index::prepare() {
    // Repeated calls are no-ops once preparation has finished.
    if (prepared) return;
    const Instant graph_start = Instant::now();
    check_preparation_input();
    // Diversification always works on uncorrected distances: the raw copy exists only when a
    // correction was applied, and otherwise neighbor_distances are already raw.
    const std::vector<float>& distances = raw_neighbor_distances ? *raw_neighbor_distances : neighbor_distances;
    const std::uint64_t n = n_points;
    const std::uint64_t k = n_neighbors;
    // For example k = 30 with multiplier 1.5 gives a cap of 45 edges per diversified row.
    const std::uint64_t cap = degree_cap_for(k, pruning_degree_multiplier);
    const float p = diversify_prob;
    const std::span<const float> points = data;

    SearchGraph graph;
    float floor = 0;
    {
        // Rows are diversified independently in parallel, one NeighborList per row index r.
        const std::vector<NeighborList> forward = parallel_map_collect(n, [&](std::size_t r) {
            return diversify_forward_row<Kernel>(r, k, neighbor_indices, distances, points, dim, Kernel{}, p, cap);
        });
        const ForwardCsr csr = forward_csr(forward);
        std::vector<NeighborList> reverse;
        {
            // The transpose gives each vertex v the forward edges that point to it, with their
            // distances; it lives in its own scope, so it is freed before the graph is assembled.
            const WeightedCsr reverse_graph = csr_transpose(csr.row_offsets, csr.ids, csr.distances, n);
            reverse = parallel_map_collect(n, [&](std::size_t v) {
                return diversify_reverse_row<Kernel>(v, reverse_graph, points, dim, Kernel{}, p, cap);
            });
        }
        graph = SearchGraph::from_neighbor_lists(forward, reverse, n, cap);
        // The floor is taken over the kept forward distances only, not the reverse ones.
        floor = distance_floor_of(csr.distances);
    }
    // This time covers the input check, both diversifications and graph assembly, but not
    // finish_preparation.
    build_stats.search_graph_seconds = seconds_since(graph_start);
    finish_preparation(std::move(graph), floor);
}

// Each kernel's instantiation file expands this once to emit its copies of the three templates.
#define QUELM_INSTANTIATE_INDEX_ALGORITHMS(KERNEL)                                            \
    template Index Index::build<KERNEL>(BuildConfig, DistanceCorrection);                    \
    template void Index::prepare<KERNEL>();                                                  \
    template GraphOnlyIndex GraphOnlyIndex::build<KERNEL>(BuildConfig, DistanceCorrection);

}  // namespace quelm
