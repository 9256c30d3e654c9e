#pragma once
// The width rules of the quantized cosine queries, as values the Python class can raise
// before it hands a query to the engine. A candidate width says how many results the
// graph search keeps, a rerank width how many of those are re-scored exactly in float32.
#include <cstdint>
#include <optional>

#include "core/python_error.hpp"

namespace quelm {

inline constexpr const char* FP32_DATA_RELEASED_MESSAGE =
    "exact reranking is unavailable because FP32 vector data was released";

// Whether a query with these widths re-scores its candidates exactly. A candidate width
// of 0 searches max(k, r) results, so r = k there changes nothing and does not rerank.
inline bool rerank_requested(std::uint64_t k, std::uint64_t candidate_width, std::uint64_t rerank_width) {
    return candidate_width != 0 ? rerank_width != 0 : rerank_width > k;
}

// The ValueError for widths that cannot answer k neighbours, or none. A candidate width
// of 0 always passes; otherwise the first failing rule wins.
std::optional<PythonError> check_query_widths(std::uint64_t k, std::uint64_t candidate_width,
                                              std::uint64_t rerank_width);

// The ValueError for a rerank asked of an index that released its float32 rows, or none.
std::optional<PythonError> check_rerank_available(std::uint64_t k, std::uint64_t candidate_width,
                                                  std::uint64_t rerank_width, bool retain_fp32_data);

// Both checks in the order a query meets them: the width rules first, then the released
// data. The stored-width queries run it with the widths kept at construction.
std::optional<PythonError> check_quantized_query(std::uint64_t k, std::uint64_t candidate_width,
                                                 std::uint64_t rerank_width, bool retain_fp32_data);

}  // namespace quelm
