/*
 * Scores pairs of int8-quantized rows by angle. Each pair's exact integer dot product is turned
 * into a float similarity using the two rows' inverse norms, then reported as -log2 of it or as
 * its negation. The pair function validates shapes up front and checks each pair's indices just
 * before scoring it. On the first error it returns that error instead of any values.
 */
#include "distance/i8_angular_pairs.hpp"

#include <cfloat>
#include <cmath>
#include <string>

#include "core/checked_arithmetic.hpp"
#include "distance/quantized.hpp"

namespace quelm {

float i8_angular_value(std::int64_t dot, float inv_i, float inv_j, bool transformed) {
    // The int64 dot is rounded to float, so a dot beyond 2^24 in magnitude may lose low bits.
    const float d = static_cast<float>(dot);
    if (!transformed) return ((-inv_i) * d) * inv_j;
    // Example: dot 100 with inverse norms 0.1 and 0.1 gives s = 1 and a result of 0, while s =
    // 0.25 gives 2; untransformed, the first pair gives -1.
    const float s = (inv_i * d) * inv_j;
    if (s <= 0.0f) return FLT_MAX;
    const float clamped = s < 1.0f ? s : 1.0f;  // NaN compares false and takes 1
    return -std::log2(clamped);
}

Fallible<std::vector<float>> i8_angular_pair_values(const StridedArray<std::int8_t>& data,
                                                    const StridedArray<float>& inv_norms,
                                                    const StridedArray<std::int32_t>& pairs_i,
                                                    const StridedArray<std::int32_t>& pairs_j, bool transformed) {
    const std::uint64_t n_points = data.extent(0);
    if (inv_norms.size() != n_points) return PythonError::value_error("inv_norms length must match data rows");
    if (pairs_i.size() != pairs_j.size())
        return PythonError::value_error("pairs_i and pairs_j must have the same length");

    const std::size_t dim = static_cast<std::size_t>(data.extent(1));
    const std::size_t n_pairs = static_cast<std::size_t>(pairs_i.size());
    (void)checked_bytes<float>(n_pairs);
    std::vector<float> result(n_pairs);
    // Non-dense data gets dim values of scratch per row; dense data gets none.
    std::vector<std::int8_t> row_i_scratch(data.dense() ? 0 : dim);
    std::vector<std::int8_t> row_j_scratch(data.dense() ? 0 : dim);

    for (std::size_t p = 0; p < n_pairs; ++p) {
        const std::int32_t i = pairs_i.flat(p);
        const std::int32_t j = pairs_j.flat(p);
        // A negative index is reported before a range check, whichever of i and j it is in.
        if (i < 0 || j < 0) return PythonError::value_error("negative pair index at " + std::to_string(p));
        if (static_cast<std::uint64_t>(i) >= n_points || static_cast<std::uint64_t>(j) >= n_points)
            return PythonError::value_error("pair index out of range at " + std::to_string(p));
        const std::int8_t* a = data.row(static_cast<std::uint64_t>(i), row_i_scratch);
        const std::int8_t* b = data.row(static_cast<std::uint64_t>(j), row_j_scratch);
        const std::int64_t dot = dot_i8(a, dim, b, dim);
        result[p] = i8_angular_value(dot, inv_norms.flat(static_cast<std::uint64_t>(i)),
                                     inv_norms.flat(static_cast<std::uint64_t>(j)), transformed);
    }
    return result;
}

}  // namespace quelm
