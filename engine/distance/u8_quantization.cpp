/*
 * Quantizes a float32 matrix to one byte per element, with a single minimum and step shared by
 * every element, then measures float rows against coded rows. quantize_u8 finds the range, fills
 * the 256-entry decode table and writes the row-major codes. u8_pair_distances quantizes once and,
 * for each pair, decodes through that table with sqeuclidean_u8_table, which chooses the AVX2 and
 * FMA loop or the portable one at run time.
 */
#include "distance/u8_quantization.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "core/checked_arithmetic.hpp"
#include "distance/cpu_features.hpp"
#include "distance/length_checks.hpp"
#include "distance/quantized.hpp"

namespace quelm {

std::uint8_t u8_code(float x, float min, float step) {
    // Example with min = 0 and step = 1: x = 3.5 gives 4, x = -2 gives 0 and x = 300 gives 255; a
    // NaN x makes q NaN and gives code 0.
    const float q = std::round((x - min) / step);
    if (std::isnan(q) || q <= 0.0f) return 0;
    if (q >= 255.0f) return 255;
    return static_cast<std::uint8_t>(q);
}

U8Quantization quantize_u8(const StridedArray<float>& data) {
    U8Quantization result;
    result.rows = data.extent(0);
    result.cols = data.extent(1);

    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    for (std::uint64_t r = 0; r < result.rows; ++r) {
        for (std::uint64_t c = 0; c < result.cols; ++c) {
            const float x = data.at(r, c);
            // NaN compares false both ways, so it never moves lo or hi; with no other element they
            // stay +inf and -inf.
            if (x < lo) lo = x;
            if (x > hi) hi = x;
        }
    }
    float range = hi - lo;
    // The negated test also catches a NaN range, as when every element is +inf (inf - inf), and
    // the -inf range left by an empty or all-NaN matrix.
    if (!(range > U8_MIN_RANGE)) range = U8_MIN_RANGE;
    result.min = lo;
    result.step = range / 255.0f;

    for (int c = 0; c < 256; ++c) {
        // Two roundings on purpose: the product first, then the sum (never fused).
        const float scaled = static_cast<float>(c) * result.step;
        result.table[static_cast<std::size_t>(c)] = scaled + result.min;
    }

    // checked_mul guards rows * cols before the codes are sized.
    const std::size_t total = checked_mul(result.rows, result.cols);
    result.codes.resize(total);
    std::size_t e = 0;
    for (std::uint64_t r = 0; r < result.rows; ++r)
        for (std::uint64_t c = 0; c < result.cols; ++c) result.codes[e++] = u8_code(data.at(r, c), lo, result.step);
    return result;
}

float sqeuclidean_u8_table_portable(const float* q, std::size_t n, const std::uint8_t* codes, std::size_t codes_len,
                                    const float* table) {
    check_second_length(n, codes_len);
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float d = q[i] - table[codes[i]];
        const float square = d * d;
        sum = sum + square;
    }
    return sum;
}

float sqeuclidean_u8_table(const float* q, std::size_t n, const std::uint8_t* codes, std::size_t codes_len,
                           const float* table) {
    if (CpuFeatures::has_avx2_fma()) return sqeuclidean_u8_table_avx2(q, n, codes, codes_len, table);
    return sqeuclidean_u8_table_portable(q, n, codes, codes_len, table);
}

Fallible<std::vector<float>> u8_pair_distances(const StridedArray<float>& data,
                                               const StridedArray<std::int32_t>& pairs_i,
                                               const StridedArray<std::int32_t>& pairs_j) {
    if (pairs_i.size() != pairs_j.size())
        return PythonError::value_error("pairs_i and pairs_j must have the same length");

    // The whole matrix is quantized before any pair is checked, so a bad pair is found only after
    // this pass.
    const U8Quantization quantized = quantize_u8(data);
    const std::uint64_t n_points = quantized.rows;
    const std::size_t dim = static_cast<std::size_t>(quantized.cols);
    const std::size_t n_pairs = static_cast<std::size_t>(pairs_i.size());
    (void)checked_bytes<float>(n_pairs);
    std::vector<float> result(n_pairs);
    std::vector<float> row_scratch(data.dense() ? 0 : dim);

    for (std::size_t p = 0; p < n_pairs; ++p) {
        const std::int32_t i = pairs_i.flat(p);
        if (i < 0) return PythonError::value_error("pairs_i[" + std::to_string(p) + "] is negative");
        const std::int32_t j = pairs_j.flat(p);
        if (j < 0) return PythonError::value_error("pairs_j[" + std::to_string(p) + "] is negative");
        // Both ids are known non-negative here, so the widening casts compare them exactly against
        // n_points.
        if (static_cast<std::uint64_t>(i) >= n_points || static_cast<std::uint64_t>(j) >= n_points)
            return PythonError::value_error("pair index out of range at " + std::to_string(p) +
                                            " (i=" + std::to_string(i) + ", j=" + std::to_string(j) +
                                            ", n_points=" + std::to_string(n_points) + ")");
        // The query is float row i and the codes are row j, so distance(i, j) and distance(j, i)
        // can differ by quantization error.
        const float* query = data.row(static_cast<std::uint64_t>(i), row_scratch);
        result[p] = sqeuclidean_u8_table(query, dim, quantized.code_row(static_cast<std::uint64_t>(j)), dim,
                                         quantized.table.data());
    }
    return result;
}

}  // namespace quelm
