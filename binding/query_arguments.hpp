#pragma once
// The parameters every query method shares: (query, k=10, epsilon=0.1), followed for the
// quantized methods by (candidate_width=0, rerank_width=0). Only the query's own name
// and converter differ between the batch and the single-query methods.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "argument_conversion.hpp"
#include "argument_matching.hpp"

namespace quelm::binding {

inline constexpr std::uint64_t DEFAULT_K = 10;
inline constexpr float DEFAULT_EPSILON = 0.1f;

// `callable` is the display name ("QUELM.query()"), `query_name` the first parameter's.
constexpr Signature<3> query_signature(std::string_view callable, std::string_view query_name) {
    return {callable, {{{query_name, true}, {"k", false}, {"epsilon", false}}}};
}
constexpr Signature<5> quantized_query_signature(std::string_view callable, std::string_view query_name) {
    return {callable,
            {{{query_name, true}, {"k", false}, {"epsilon", false}, {"candidate_width", false}, {"rerank_width", false}}}};
}

struct SearchSettings {
    std::uint64_t k = DEFAULT_K;
    float epsilon = DEFAULT_EPSILON;
};

struct QuantizedWidths {
    std::uint64_t candidate_width = 0;
    std::uint64_t rerank_width = 0;
};

// k and epsilon from the values matched against either signature. Lock held.
template <std::size_t N>
SearchSettings convert_search_settings(const std::array<PyObject*, N>& values) {
    static_assert(N >= 3);
    SearchSettings settings;
    settings.k = convert_argument_or("k", values[1], DEFAULT_K, convert_count);
    settings.epsilon = convert_argument_or("epsilon", values[2], DEFAULT_EPSILON, convert_real);
    return settings;
}

// candidate_width and rerank_width from the values matched against a quantized signature.
// Lock held.
inline QuantizedWidths convert_quantized_widths(const std::array<PyObject*, 5>& values) {
    QuantizedWidths widths;
    widths.candidate_width = convert_argument_or("candidate_width", values[3], std::uint64_t{0}, convert_count);
    widths.rerank_width = convert_argument_or("rerank_width", values[4], std::uint64_t{0}, convert_count);
    return widths;
}

}  // namespace quelm::binding
