#pragma once
// L2 normalisation of rows for the normalised cosine modes, shared by the construction
// data and the queries so that both sides of a distance are scaled alike.
#include <cstdint>
#include <span>

namespace quelm {

// Rows whose squared norm is at most this stay as they are (zero rows have no
// direction to keep).
inline constexpr float MIN_SQUARED_NORM = 1e-12f;

// Scales each run of `dim` values in `values` to unit length: the squares summed in
// f32 in element order, then one reciprocal square root per row multiplied into every
// element. A row whose sum is NaN is multiplied by the NaN scale. dim 0 does nothing.
void normalize_rows(std::span<float> values, std::uint64_t dim);

}  // namespace quelm
