/*
 * Turns float rows and queries into int8 codes plus one float factor per row or query, under three
 * kinds. Sq8u codes everything with one global scale, 127 over the largest magnitude of all data;
 * Int8 and Sq8p scale each row or query by its own largest magnitude. The factor then differs:
 * Int8 keeps the inverse norm of the codes, Sq8u the inverse global scale, Sq8p the inverse row
 * scale. encode_query follows the same rules, so a query's scale pairs with the stored row
 * factors.
 */
#include "backend/quantized_encoding.hpp"

#include <algorithm>
#include <cmath>

#include "core/internal_failure.hpp"
#include "distance/quantized.hpp"
#include "tree/int8_flat_tree.hpp"

namespace quelm {

std::int8_t encode_code(float product) {
    // std::round sends halves away from zero, e.g. 63.5 becomes 64, and NaN stays NaN for the
    // check below.
    const float t = std::round(product);
    // Converting NaN or a float outside the i8 range is undefined, so both are settled
    // in float first.
    if (std::isnan(t)) return 0;
    constexpr float limit = static_cast<float>(INT8_CODE_MAX);
    // Clamping in float first means an infinite or huge product becomes ±127 before the cast, so
    // the cast never sees an out-of-range value.
    return static_cast<std::int8_t>(std::clamp(t, -limit, limit));
}

float largest_magnitude(const float* values, std::size_t n) {
    // Starting from 0 makes an empty or all-NaN input give 0, which code_scale_for_magnitude turns
    // into scale 0 and all-zero codes.
    float m = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float a = std::fabs(values[i]);
        if (a > m) m = a;  // false for NaN
    }
    return m;
}

float code_scale_for_magnitude(float m) { return m > 0.0f ? static_cast<float>(INT8_CODE_MAX) / m : 0.0f; }

// Each square is at most 16129, and the int64 sum keeps it exact for any row length.
std::int64_t sum_of_squared_codes(const std::int8_t* codes, std::size_t n) { return dot_i8(codes, n, codes, n); }

float inverse_code_norm(std::int64_t sum_of_squares) {
    // All-zero codes give factor 0 instead of an infinite 1/sqrt(0).
    return sum_of_squares > 0 ? 1.0f / std::sqrt(static_cast<float>(sum_of_squares)) : 0.0f;
}

QuantizedVectors encode_quantized_vectors(std::span<const float> data, std::uint64_t dim, QuantizationKind kind) {
    // Checked before the division on the next line, which would otherwise divide by zero.
    if (dim == 0) internal_failure("chunk size must be non-zero");
    const std::size_t n_rows = data.size() / dim;
    QuantizedVectors out;
    out.codes.reserve(n_rows * dim);
    out.vector_factors.reserve(n_rows);

    // Computed for every kind, because global_scale and its inverse are stored and returned
    // whatever the kind.
    const float gmax = largest_magnitude(data.data(), data.size());
    // An infinite element gives 127 / inf = 0: every code and factor of sq8u is then 0.
    out.global_scale = code_scale_for_magnitude(gmax);
    out.inverse_global_scale = out.global_scale > 0.0f ? 1.0f / out.global_scale : 0.0f;

    for (std::size_t row = 0; row < n_rows; ++row) {
        const float* v = data.data() + row * dim;
        const float scale =
            kind == QuantizationKind::Sq8u ? out.global_scale : code_scale_for_magnitude(largest_magnitude(v, dim));
        // Marks where this row's codes begin, so the Int8 factor sums only this row's dim codes.
        const std::size_t start = out.codes.size();
        for (std::size_t i = 0; i < dim; ++i) out.codes.push_back(encode_code(v[i] * scale));
        float factor = 0.0f;
        switch (kind) {
            case QuantizationKind::Int8:
                // Example: row [0.5, -1.0] has scale 127, codes 64 and -127, a sum of squares of
                // 20225 and a factor of about 1/142.2.
                factor = inverse_code_norm(sum_of_squared_codes(out.codes.data() + start, dim));
                break;
            case QuantizationKind::Sq8u: factor = out.inverse_global_scale; break;
            // The factor is the row's largest magnitude over 127, so code times factor
            // approximates the value; a row with maximum 2 gets scale 63.5 and factor 2/127.
            case QuantizationKind::Sq8p: factor = scale > 0.0f ? 1.0f / scale : 0.0f; break;
            case QuantizationKind::None: internal_failure("assertion failed: quantization kind is not none");
        }
        out.vector_factors.push_back(factor);
    }
    return out;
}

QueryScales encode_query(std::span<const float> query, QuantizationKind kind, float global_scale,
                         float inverse_global_scale, std::vector<std::int8_t>& codes) {
    const std::size_t n = query.size();
    // Sq8u never needs the query's own maximum, so m stays 0 there and is not read afterwards.
    const float m = kind == QuantizationKind::Sq8u ? 0.0f : largest_magnitude(query.data(), n);
    const float encode_scale = kind == QuantizationKind::Sq8u ? global_scale : code_scale_for_magnitude(m);
    // The caller's buffer is resized and then fully overwritten, so earlier contents never leak
    // into this query.
    codes.resize(n);
    for (std::size_t i = 0; i < n; ++i) codes[i] = encode_code(query[i] * encode_scale);

    QueryScales scales;
    switch (kind) {
        // For Int8 the two inverse norms turn the integer dot product into the cosine of the code
        // vectors; for Sq8u and Sq8p the two inverse scales turn it back into about the float dot
        // product.
        case QuantizationKind::Int8: scales.query_scale = inverse_code_norm(sum_of_squared_codes(codes.data(), n)); break;
        case QuantizationKind::Sq8u: scales.query_scale = inverse_global_scale; break;
        case QuantizationKind::Sq8p: scales.query_scale = encode_scale > 0.0f ? 1.0f / encode_scale : 0.0f; break;
        case QuantizationKind::None: internal_failure("assertion failed: quantization kind is not none");
    }
    if (kind == QuantizationKind::Sq8u)
        scales.tree_query_scale = inverse_global_scale;
    else
        scales.tree_query_scale = m > 0.0f ? m / static_cast<float>(INT8_CODE_MAX) : 0.0f;
    return scales;
}

}  // namespace quelm
