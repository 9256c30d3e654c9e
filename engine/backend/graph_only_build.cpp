/*
 * Turns a graph-only request into a BuildConfig, then builds a GraphOnlyIndex with the distance
 * kernel picked from the metric and the two cosine flags, and wraps it in a graph-only backend.
 */
#include "backend/graph_only_build.hpp"

#include "backend/graph_only_backend.hpp"
#include "backend/metric_arms.hpp"
#include "index/graph_only_index.hpp"
#include "tree/breadth_first_forest.hpp"

namespace quelm {

std::unique_ptr<IndexBackend> build_graph_only_index(const GraphOnlyBuildRequest& request, std::uint64_t seed) {
    const bool breadth_first = request.tree_build_strategy == TreeBuildStrategy::BreadthFirst;
    // The width is checked only for breadth-first builds; a depth-first config gets width 0.
    if (breadth_first && (request.tree_batch_width < 1 || request.tree_batch_width > MAX_TREE_BATCH_WIDTH))
        internal_failure("tree batch width must be in 1..=8");

    BuildConfig config;
    config.leaf_size = request.leaf_size;
    config.max_candidates = request.max_candidates;
    config.n_iters = request.n_iters;
    config.tree_build_strategy = breadth_first ? TreeBuildStrategy::BreadthFirst : TreeBuildStrategy::DepthFirst;
    config.tree_batch_width = breadth_first ? request.tree_batch_width : 0;
    config.data = request.data;
    config.n_points = request.n_points;
    config.dim = request.dim;
    config.n_neighbors = request.n_neighbors;
    // An absent n_trees takes the default, e.g. 10000 points give round(2 * 4) = 8 trees and 100
    // points give 4.
    config.n_trees = request.n_trees ? *request.n_trees : default_n_trees(request.n_points);
    // A graph-only index keeps no search structures; these are fixed, not the caller's.
    config.n_search_trees = 1;
    config.search_tree_leaf_budget = 1;
    config.diversify_prob = 1.0f;
    config.pruning_degree_multiplier = 1.5f;
    config.seed = seed;
    config.delta = request.delta;
    config.verbose = request.verbose;
    config.metric = request.metric;

    return with_metric_kernel(
        request.metric, request.cosine_normalized, request.use_cosine_direct,
        [&]<class Kernel>(KernelTag<Kernel>, DistanceCorrection correction) -> std::unique_ptr<IndexBackend> {
            // The lambda is instantiated per kernel, and `config` is moved into the build as its
            // last use.
            return make_graph_only_backend(GraphOnlyIndex::build<Kernel>(std::move(config), correction));
        });
}

}  // namespace quelm
