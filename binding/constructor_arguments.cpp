/*
 * Converts the positional and keyword arguments of a QUELM construction into a
 * ConstructorArguments value. The call is first matched against the 25-parameter signature below,
 * giving one slot per parameter in declaration order. Each slot is then converted by its own
 * converter, left to right, so the earliest bad parameter is the one reported. Text options are
 * borrowed views, valid only while the argument objects live.
 */
#include "constructor_arguments.hpp"

#include "argument_matching.hpp"

namespace quelm::binding {

namespace {

// The slot index in the matched vector is the position in this list, so v[0] is data and v[24] is
// n_jobs. Only data is required, and any reordering here must be mirrored in every index below and
// in QUELM_TEXT_SIGNATURE.
constexpr Signature<25> CONSTRUCTOR{"QUELM.__new__()",
                                    {{
                                        {"data", true},
                                        {"metric", false},
                                        {"n_neighbors", false},
                                        {"n_trees", false},
                                        {"n_search_trees", false},
                                        {"search_tree_leaf_budget", false},
                                        {"leaf_size", false},
                                        {"max_candidates", false},
                                        {"n_iters", false},
                                        {"delta", false},
                                        {"random_state", false},
                                        {"diversify_prob", false},
                                        {"pruning_degree_multiplier", false},
                                        {"verbose", false},
                                        {"normalize", false},
                                        {"cosine_distance_mode", false},
                                        {"quantized_candidate_width", false},
                                        {"quantized_rerank_width", false},
                                        {"tree_quantization", false},
                                        {"retain_fp32_data", false},
                                        {"input_normalized", false},
                                        {"graph_only", false},
                                        {"tree_build_strategy", false},
                                        {"tree_batch_width", false},
                                        {"n_jobs", false},
                                    }}};

}  // namespace

ConstructorArguments convert_constructor_arguments(PyObject* args, PyObject* kwargs) {
    // v holds one entry per parameter, 25 in all, in the order of CONSTRUCTOR.
    const auto v = CONSTRUCTOR.match_tuple_dict(args, kwargs);
    ConstructorArguments a;
    // Converted first, so the matrix view already holds its array reference if a later option
    // throws; unwinding then destroys `a` and the view with it.
    a.data = convert_argument("data", v[0], convert_float32_matrix);
    // The _or form supplies the given default for a parameter the caller left out; these defaults
    // must agree with QUELM_TEXT_SIGNATURE and with the struct's initialisers.
    a.metric = convert_argument_or("metric", v[1], std::string_view("euclidean"), convert_text);
    a.n_neighbors = convert_argument_or<std::uint64_t>("n_neighbors", v[2], 30, convert_count);
    // Parameters documented with a None default use the optional converters, so their absence
    // stays distinct from every count.
    a.n_trees = convert_argument("n_trees", v[3], convert_optional_count);
    a.n_search_trees = convert_argument_or<std::uint64_t>("n_search_trees", v[4], 1, convert_count);
    a.search_tree_leaf_budget = convert_argument_or<std::uint64_t>("search_tree_leaf_budget", v[5], 1, convert_count);
    a.leaf_size = convert_argument("leaf_size", v[6], convert_optional_count);
    a.max_candidates = convert_argument("max_candidates", v[7], convert_optional_count);
    a.n_iters = convert_argument("n_iters", v[8], convert_optional_count);
    // Rounded to float once here so that the default equals the struct's 0.001f, rather than a
    // double the float field would narrow.
    a.delta = convert_argument_or("delta", v[9], round_to_f32(0.001), convert_real);
    a.random_state = convert_argument("random_state", v[10], convert_optional_count);
    a.diversify_prob = convert_argument_or("diversify_prob", v[11], 1.0f, convert_real);
    a.pruning_degree_multiplier = convert_argument_or("pruning_degree_multiplier", v[12], 1.5f, convert_real);
    a.verbose = convert_argument_or("verbose", v[13], false, convert_flag);
    a.normalize = convert_argument_or("normalize", v[14], false, convert_flag);
    a.cosine_distance_mode = convert_argument_or("cosine_distance_mode", v[15], std::string_view("log"), convert_text);
    a.quantized_candidate_width = convert_argument_or<std::uint64_t>("quantized_candidate_width", v[16], 0, convert_count);
    a.quantized_rerank_width = convert_argument_or<std::uint64_t>("quantized_rerank_width", v[17], 0, convert_count);
    a.tree_quantization = convert_argument_or("tree_quantization", v[18], std::string_view("none"), convert_text);
    a.retain_fp32_data = convert_argument("retain_fp32_data", v[19], convert_optional_flag);
    a.input_normalized = convert_argument_or("input_normalized", v[20], false, convert_flag);
    a.graph_only = convert_argument_or("graph_only", v[21], false, convert_flag);
    a.tree_build_strategy = convert_argument_or("tree_build_strategy", v[22], std::string_view("auto"), convert_text);
    a.tree_batch_width = convert_argument_or<std::uint64_t>("tree_batch_width", v[23], 6, convert_count);
    // The only signed count: n_jobs is kept as int64.
    a.n_jobs = convert_argument("n_jobs", v[24], convert_optional_signed_count);
    return a;
}

}  // namespace quelm::binding
