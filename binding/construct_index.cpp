/*
 * Validates the constructor arguments, starts an optional private worker pool and builds the index
 * backend, then returns an IndexHandle that owns both the backend and the pool. The parse_ helpers
 * turn the text options into enums and flags, and set_shared_settings copies the options that the
 * graph-only and searchable build requests have in common. A graph-only build may read the
 * caller's array in place, while a searchable build always works from a row-major copy. Every
 * build runs inside with_user_sized_allocations, so a size overflow surfaces as bad_alloc.
 */
#include "construct_index.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backend/build_runners.hpp"
#include "backend/normalize_rows.hpp"
#include "core/internal_failure.hpp"
#include "distance/metric_code.hpp"
#include "python_error.hpp"

namespace quelm::binding {

namespace {

// The largest private pool.
constexpr std::int64_t MAX_POOL_THREADS = 65535;

// Point ids are i32 everywhere in the engine and in the results.
constexpr std::uint64_t MAX_POINTS = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

// The parsed cosine_distance_mode: which quantization it selects and whether it asks for direct
// cosine distance. Of the known modes, only 'log' leaves use_cosine_direct false.
struct CosineDistanceMode {
    QuantizationKind quantization;
    bool use_cosine_direct;
};

// When n_jobs is not given there is no private pool and nullptr is returned. -1 means one thread
// per available processor, while 0 and any other negative value raise a ValueError. Counts above
// 65535 are clamped, e.g. n_jobs=100000 gives 65535 threads.
std::shared_ptr<WorkerPool> start_private_pool(const std::optional<std::int64_t>& n_jobs) {
    if (!n_jobs) return nullptr;
    std::int64_t threads = *n_jobs;
    if (threads == -1) threads = available_processor_count();
    else if (threads < 1) throw PythonError::value_error("n_jobs must be -1 or a positive integer");
    threads = std::min(threads, MAX_POOL_THREADS);
    // bad_alloc is rethrown unchanged so that it keeps its out-of-memory meaning; any other
    // std::exception raised while starting the pool becomes a RuntimeError that carries its
    // message.
    try {
        return std::make_shared<WorkerPool>(static_cast<int>(threads));
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& failure) {
        throw PythonError::runtime_error(std::string("failed to create thread pool: ") + failure.what());
    }
}

// Only exact, case-sensitive matches are accepted, and every mode except 'log' sets
// use_cosine_direct.
CosineDistanceMode parse_cosine_distance_mode(std::string_view text) {
    if (text == "log") return {QuantizationKind::None, false};
    if (text == "direct") return {QuantizationKind::None, true};
    if (text == "int8") return {QuantizationKind::Int8, true};
    if (text == "sq8u") return {QuantizationKind::Sq8u, true};
    if (text == "sq8p") return {QuantizationKind::Sq8p, true};
    throw PythonError::value_error("Unknown cosine_distance_mode: " + std::string(text) +
                                   "; expected 'log', 'direct', 'int8', 'sq8u', or 'sq8p'");
}

// Whether the search trees are quantized to int8; checks the pairing with the mode.
bool parse_tree_quantization(std::string_view text, std::string_view mode) {
    // This runs after parse_cosine_distance_mode has accepted the mode, so once 'sq8u', 'log' and
    // 'direct' are refused, int8 trees remain possible only with 'int8' or 'sq8p'.
    if (text == "none") return false;
    if (text != "int8")
        throw PythonError::value_error("Unknown tree_quantization: " + std::string(text) +
                                       "; expected 'none' or 'int8'");
    if (mode == "sq8u")
        throw PythonError::value_error(
            "tree_quantization='int8' is incompatible with cosine_distance_mode='sq8u'; use tree_quantization='none'");
    if (mode == "log" || mode == "direct")
        throw PythonError::value_error(
            "tree_quantization='int8' is available only with a quantized cosine_distance_mode");
    return true;
}

TreeBuildStrategy parse_tree_build_strategy(std::string_view text, bool graph_only) {
    // 'auto' picks breadth-first for graph-only builds and depth-first otherwise; an explicit
    // breadth_first is refused for searchable builds.
    if (text == "auto") return graph_only ? TreeBuildStrategy::BreadthFirst : TreeBuildStrategy::DepthFirst;
    if (text == "depth_first") return TreeBuildStrategy::DepthFirst;
    if (text == "breadth_first") {
        if (!graph_only)
            throw PythonError::value_error("tree_build_strategy='breadth_first' currently requires graph_only=True");
        return TreeBuildStrategy::BreadthFirst;
    }
    throw PythonError::value_error("Unknown tree_build_strategy: " + std::string(text) +
                                   "; expected 'auto', 'depth_first', or 'breadth_first'");
}

// Sizes come from the caller (n_neighbors, n_trees, ...): a container request beyond
// what can be expressed, or whose byte size overflows, is the same failure as one the
// allocator refuses.
template <class F>
decltype(auto) with_user_sized_allocations(F&& work) {
    // A length_error (e.g. a vector asked for more than its max_size) and a CapacityOverflow are
    // both rethrown as bad_alloc; every other exception passes through unchanged.
    try {
        return std::forward<F>(work)();
    } catch (const std::length_error&) {
        throw std::bad_alloc();
    } catch (const CapacityOverflow&) {
        throw std::bad_alloc();
    }
}

// The settings both build requests take alike: the data's shape, the checked metric
// settings and the caller's graph-building options.
template <class Request>
void set_shared_settings(Request& request, const ConstructorArguments& a, std::uint64_t n_points,
                         std::uint64_t dim, MetricCode metric, bool cosine_normalized, bool use_cosine_direct) {
    request.n_points = n_points;
    request.dim = dim;
    request.metric = metric;
    request.cosine_normalized = cosine_normalized;
    request.use_cosine_direct = use_cosine_direct;
    request.n_neighbors = a.n_neighbors;
    request.n_trees = a.n_trees;
    request.leaf_size = a.leaf_size;
    request.max_candidates = a.max_candidates;
    request.n_iters = a.n_iters;
    request.delta = a.delta;
    request.random_state = a.random_state;
    request.verbose = a.verbose;
}

}  // namespace

std::unique_ptr<IndexHandle> construct_index(ConstructorArguments arguments) {
    // Dropped on every way out, with the interpreter lock held.
    const Float32MatrixView data = std::move(arguments.data);
    const ConstructorArguments& a = arguments;
    const std::uint64_t n_points = static_cast<std::uint64_t>(data.rows);
    const std::uint64_t dim = static_cast<std::uint64_t>(data.cols);

    // Started before every other check; released on any later failure by its owner.
    std::shared_ptr<WorkerPool> pool = start_private_pool(a.n_jobs);

    // A candidate width of 0 is not explicit, so the rerank bound applies only when a candidate
    // width is given: candidate 32 with rerank 64 fails, but candidate 0 with rerank 64 passes.
    if (a.quantized_candidate_width != 0 && a.quantized_rerank_width > a.quantized_candidate_width)
        throw PythonError::value_error(
            "quantized_rerank_width must not exceed quantized_candidate_width when candidate width is explicit");

    const MetricCode metric = lookup_metric_code(a.metric);
    if (metric == UNKNOWN_METRIC) throw PythonError::value_error("Unknown metric: " + std::string(a.metric));
    // cosine_normalized requires metric code 7 together with normalize. input_normalized, and
    // every cosine mode other than 'log', are allowed only when it holds.
    const bool cosine_normalized = metric == 7 && a.normalize;
    if (a.input_normalized && !cosine_normalized)
        throw PythonError::value_error("input_normalized=True requires metric='cosine' and normalize=True");

    // The mode is parsed before tree_quantization, so an unknown mode is reported first and
    // parse_tree_quantization can rely on the mode being one of the five known texts.
    const CosineDistanceMode mode = parse_cosine_distance_mode(a.cosine_distance_mode);
    const bool quantized = mode.quantization != QuantizationKind::None;
    const bool int8_trees = parse_tree_quantization(a.tree_quantization, a.cosine_distance_mode);
    if (mode.use_cosine_direct && !cosine_normalized)
        throw PythonError::value_error(
            "direct and quantized cosine modes require metric='cosine' and normalize=True");
    if (quantized && a.graph_only)
        throw PythonError::value_error("graph_only=True is incompatible with quantized cosine modes");
    // The strategy is resolved before the width check because tree_batch_width is bounded only for
    // breadth-first builds; e.g. width 12 passes with depth_first but fails with breadth_first.
    const TreeBuildStrategy strategy = parse_tree_build_strategy(a.tree_build_strategy, a.graph_only);
    if (strategy == TreeBuildStrategy::BreadthFirst && (a.tree_batch_width < 1 || a.tree_batch_width > 8))
        throw PythonError::value_error("tree_batch_width must be in 1..=8 for breadth-first construction");

    // Sizes the engine cannot serve, refused before any copy or build starts.
    if (n_points > MAX_POINTS) throw PythonError::value_error("at most 2147483647 points are supported");
    // max_candidates is optional; only an explicit 0 is refused.
    if (a.max_candidates && *a.max_candidates == 0)
        throw PythonError::value_error("max_candidates must be at least 1");
    // Only the quantized modes refuse data with zero columns; unquantized builds accept it.
    if (quantized && dim == 0)
        throw PythonError::value_error("quantized cosine modes require at least one feature column");

    // Data marked as already normalised is not normalised again, but queries still are, because
    // normalize_queries depends on cosine_normalized alone.
    const bool needs_normalisation = cosine_normalized && !a.input_normalized;
    auto handle = std::make_unique<IndexHandle>();
    handle->n_points = n_points;
    handle->dim = dim;
    handle->n_neighbors = a.n_neighbors;
    handle->normalize_queries = cosine_normalized;

    if (a.graph_only) {
        GraphOnlyBuildRequest request;
        set_shared_settings(request, a, n_points, dim, metric, cosine_normalized, mode.use_cosine_direct);
        request.tree_build_strategy = strategy;
        request.tree_batch_width = a.tree_batch_width;
        // Only a row-major array that needs no normalisation is read in place; any other layout,
        // or any data that must be normalised, goes through a row-major copy.
        if (data.is_row_major() && !needs_normalisation) {
            // Read in place: the array is referenced, and the interpreter lock is held,
            // for the whole build.
            const std::span<const float> rows(reinterpret_cast<const float*>(data.data),
                                              static_cast<std::size_t>(n_points * dim));
            handle->backend =
                with_user_sized_allocations([&] { return run_graph_only_build_in_pool(pool.get(), request, rows); });
        } else {
            std::vector<float> copy = row_major_copy(data);
            if (needs_normalisation) normalize_rows(copy, dim);
            handle->backend = with_user_sized_allocations(
                [&] { return run_graph_only_build_copied_in_pool(pool.get(), request, copy); });
        }
        // The graph-only query scratch starts empty, while the searchable one is created holding
        // dim zeros.
        handle->query_scratch = std::make_unique<PoisonableMutex<std::vector<float>>>("query scratch mutex");
    } else {
        BuildRequest request;
        // A searchable build always owns its row-major copy, which is moved into the runner
        // together with the rest of the request.
        request.data = row_major_copy(data);
        if (needs_normalisation) normalize_rows(request.data, dim);
        set_shared_settings(request, a, n_points, dim, metric, cosine_normalized, mode.use_cosine_direct);
        request.quantization = mode.quantization;
        request.quantized_candidate_width = a.quantized_candidate_width;
        request.quantized_rerank_width = a.quantized_rerank_width;
        request.tree_quantization_int8 = int8_trees;
        // Unless the caller gives retain_fp32_data, the float32 data is kept, except with int8
        // trees and a rerank width of 0, which default to not keeping it.
        request.retain_fp32_data =
            a.retain_fp32_data ? *a.retain_fp32_data : !(int8_trees && a.quantized_rerank_width == 0);
        request.n_search_trees = a.n_search_trees;
        request.search_tree_leaf_budget = a.search_tree_leaf_budget;
        request.diversify_prob = a.diversify_prob;
        request.pruning_degree_multiplier = a.pruning_degree_multiplier;
        handle->quantized = quantized;
        handle->quantized_candidate_width = a.quantized_candidate_width;
        handle->quantized_rerank_width = a.quantized_rerank_width;
        // The handle records the resolved value, not the caller's optional.
        handle->retains_fp32_data = request.retain_fp32_data;
        handle->backend = with_user_sized_allocations(
            [&] { return run_searchable_build_in_pool(pool.get(), std::move(request)); });
        handle->query_scratch = std::make_unique<PoisonableMutex<std::vector<float>>>(
            "query scratch mutex", static_cast<std::size_t>(dim), 0.0f);
    }
    // The pool moves into the handle only after the build has succeeded; if an exception is thrown
    // before this point, the local shared_ptr releases the pool instead.
    handle->pool = std::move(pool);
    return handle;
}

}  // namespace quelm::binding
