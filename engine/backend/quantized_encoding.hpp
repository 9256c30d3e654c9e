#pragma once
// 8-bit codes of unit vectors and of queries. A code is roundf(value x scale) (halves
// away from zero) clamped in float to -127..127, NaN giving 0, so -128 never occurs and
// no out-of-range float is ever converted. Maxima ignore NaN elements.
#include <cstdint>
#include <span>
#include <vector>

#include "backend/quantization_kind.hpp"

namespace quelm {

// The code of one product value x scale.
std::int8_t encode_code(float product);

// The largest |v| of the values, folded from 0 with NaN values ignored.
float largest_magnitude(const float* values, std::size_t n);

// 127 / m for a positive m, else 0.
float code_scale_for_magnitude(float m);

// Σ code², exact for every length (the int8 dot product of the row with itself).
std::int64_t sum_of_squared_codes(const std::int8_t* codes, std::size_t n);

// 1 / sqrtf(s) for a positive s, else 0: the int8 factor of a vector or a query.
float inverse_code_norm(std::int64_t sum_of_squares);

// The stored search representation of n rows of dim values.
struct QuantizedVectors {
    std::vector<std::int8_t> codes;     // n x dim, row-major
    std::vector<float> vector_factors;  // n
    float global_scale = 0.0f;          // 127 / (largest |value| of all data), 0 when not positive
    float inverse_global_scale = 0.0f;  // 1 / global_scale, 0 when not positive
};

// Encodes `data` (rows of dim values; a trailing partial row is ignored) under `kind`.
// dim 0 is an internal failure ("chunk size must be non-zero").
QuantizedVectors encode_quantized_vectors(std::span<const float> data, std::uint64_t dim, QuantizationKind kind);

// The scales of one encoded query: `query_scale` multiplies the integer dot products in
// the quantized distance, `tree_query_scale` is the value of one code unit in the margin
// of an int8 search tree.
struct QueryScales {
    float query_scale = 0.0f;
    float tree_query_scale = 0.0f;
};

// Writes the query's codes into `codes` (resized to the query's length) and returns its
// scales. sq8u codes the query with the data's global scale.
QueryScales encode_query(std::span<const float> query, QuantizationKind kind, float global_scale,
                         float inverse_global_scale, std::vector<std::int8_t>& codes);

}  // namespace quelm
