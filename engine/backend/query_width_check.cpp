/*
 * Returns ValueError values instead of throwing, so the caller decides when to raise.
 * check_quantized_query runs the width rules first, so a bad width is reported before released
 * float32 data is.
 */
#include "backend/query_width_check.hpp"

#include <string>

namespace quelm {

std::optional<PythonError> check_query_widths(std::uint64_t k, std::uint64_t candidate_width,
                                              std::uint64_t rerank_width) {
    // A candidate width of 0 skips every rule, since the search size then comes from k and the
    // rerank width.
    if (candidate_width == 0) return std::nullopt;
    const std::string c = std::to_string(candidate_width);
    const std::string r = std::to_string(rerank_width);
    const std::string kk = std::to_string(k);
    // Example: k = 10 with candidate width 8 fails here; with candidate width 20 and rerank width
    // 5 it passes this rule and the next one and fails the third.
    if (candidate_width < k) return PythonError::value_error("candidate_width " + c + " must be at least k (" + kk + ")");
    if (rerank_width > candidate_width)
        return PythonError::value_error("rerank_width " + r + " must not exceed candidate_width " + c);
    if (rerank_width != 0 && rerank_width < k)
        return PythonError::value_error("rerank_width " + r + " must be zero or at least k (" + kk + ")");
    return std::nullopt;
}

std::optional<PythonError> check_rerank_available(std::uint64_t k, std::uint64_t candidate_width,
                                                  std::uint64_t rerank_width, bool retain_fp32_data) {
    // Goes through rerank_requested, so candidate width 0 with a rerank width up to k passes even
    // when the float32 rows were released.
    if (!retain_fp32_data && rerank_requested(k, candidate_width, rerank_width))
        return PythonError::value_error(FP32_DATA_RELEASED_MESSAGE);
    return std::nullopt;
}

std::optional<PythonError> check_quantized_query(std::uint64_t k, std::uint64_t candidate_width,
                                                 std::uint64_t rerank_width, bool retain_fp32_data) {
    if (auto error = check_query_widths(k, candidate_width, rerank_width)) return error;
    return check_rerank_available(k, candidate_width, rerank_width, retain_fp32_data);
}

}  // namespace quelm
