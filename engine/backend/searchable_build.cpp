/*
 * Copies the request into a BuildConfig, forces a breadth-first tree build with the searchable
 * batch width, then picks one of two builds. Metric code 7 with cosine_normalized and a
 * quantization other than None gets a prepared index handed to encode_quantized_cosine_index;
 * every other request goes through with_metric_kernel, which supplies a kernel type and a distance
 * correction for Index::build, and the result is wrapped as a metric index.
 */
#include "backend/searchable_build.hpp"

#include <algorithm>
#include <utility>

#include "backend/metric_arms.hpp"
#include "backend/metric_index.hpp"
#include "backend/quantized_cosine_index.hpp"
#include "index/index.hpp"

namespace quelm {

std::unique_ptr<IndexBackend> build_searchable_index(BuildRequest request, std::uint64_t seed) {
    BuildConfig config;
    config.leaf_size = request.leaf_size;
    config.max_candidates = request.max_candidates;
    config.n_iters = request.n_iters;
    config.tree_build_strategy = TreeBuildStrategy::BreadthFirst;
    config.tree_batch_width = SEARCHABLE_TREE_BATCH_WIDTH;
    // The data moves into the config, so the request's data must not be read after this point.
    config.data = std::move(request.data);
    config.n_points = request.n_points;
    config.dim = request.dim;
    config.n_neighbors = request.n_neighbors;
    // An unset tree count is derived from the point count.
    config.n_trees = request.n_trees ? *request.n_trees : default_n_trees(request.n_points);
    config.n_search_trees = request.n_search_trees;
    // A leaf budget of 0 becomes 1, so the search trees always get at least one leaf.
    config.search_tree_leaf_budget = std::max<std::uint64_t>(1, request.search_tree_leaf_budget);
    config.seed = seed;
    config.delta = request.delta;
    config.diversify_prob = request.diversify_prob;
    config.pruning_degree_multiplier = request.pruning_degree_multiplier;
    config.verbose = request.verbose;
    config.metric = request.metric;

    // use_cosine_direct is not consulted on this path; the config is moved into the build and the
    // function returns, so the later build never sees the moved-from config.
    if (request.metric == 7 && request.cosine_normalized && request.quantization != QuantizationKind::None) {
        return encode_quantized_cosine_index(Index::build_and_prepare(std::move(config)),
                                             request.quantized_candidate_width, request.quantized_rerank_width,
                                             request.quantization, request.tree_quantization_int8,
                                             request.retain_fp32_data);
    }
    return with_metric_kernel(
        request.metric, request.cosine_normalized, request.use_cosine_direct,
        [&]<class Kernel>(KernelTag<Kernel>, DistanceCorrection correction) -> std::unique_ptr<IndexBackend> {
            return wrap_metric_index<Kernel>(Index::build<Kernel>(std::move(config), correction));
        });
}

}  // namespace quelm
