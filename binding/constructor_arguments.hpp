#pragma once
// The constructor's 25 parameters: their names and defaults (the class's text signature
// states the same), and their conversion, in parameter order, from a matched call.
#include <cstdint>
#include <optional>
#include <string_view>

#include "argument_conversion.hpp"

namespace quelm::binding {

inline constexpr const char* QUELM_TEXT_SIGNATURE =
    "(data, metric=\"euclidean\", n_neighbors=30, n_trees=None, n_search_trees=1, search_tree_leaf_budget=1, "
    "leaf_size=None, max_candidates=None, n_iters=None, delta=0.001, random_state=None, diversify_prob=1.0, "
    "pruning_degree_multiplier=1.5, verbose=False, normalize=False, cosine_distance_mode=\"log\", "
    "quantized_candidate_width=0, quantized_rerank_width=0, tree_quantization=\"none\", retain_fp32_data=None, "
    "input_normalized=False, graph_only=False, tree_build_strategy=\"auto\", tree_batch_width=6, n_jobs=None)";

struct ConstructorArguments {
    Float32MatrixView data;  // holds one reference to the caller's array
    std::string_view metric;  // texts borrowed from the argument objects for the call
    std::uint64_t n_neighbors = 30;
    std::optional<std::uint64_t> n_trees;
    std::uint64_t n_search_trees = 1;
    std::uint64_t search_tree_leaf_budget = 1;
    std::optional<std::uint64_t> leaf_size;
    std::optional<std::uint64_t> max_candidates;
    std::optional<std::uint64_t> n_iters;
    float delta = 0.001f;
    std::optional<std::uint64_t> random_state;
    float diversify_prob = 1.0f;
    float pruning_degree_multiplier = 1.5f;
    bool verbose = false;
    bool normalize = false;
    std::string_view cosine_distance_mode;
    std::uint64_t quantized_candidate_width = 0;
    std::uint64_t quantized_rerank_width = 0;
    std::string_view tree_quantization;
    std::optional<bool> retain_fp32_data;
    bool input_normalized = false;
    bool graph_only = false;
    std::string_view tree_build_strategy;
    std::uint64_t tree_batch_width = 6;
    std::optional<std::int64_t> n_jobs;
};

// Matches `args` and `kwargs` (may be NULL) against the 25 parameters as
// "QUELM.__new__()" and converts them in order; the first failure raises.
ConstructorArguments convert_constructor_arguments(PyObject* args, PyObject* kwargs);

}  // namespace quelm::binding
