#pragma once
// The int8 angular candidate distance between pairs of rows already quantized to
// signed 8-bit values: the exact integer dot product, scaled by both rows' inverse
// norms to a similarity s, reported as -log2(s) (the transformed form that candidate
// ranking uses) or as -s.
#include <cstdint>
#include <vector>

#include "core/python_error.hpp"
#include "core/strided_array.hpp"

namespace quelm {

// s = (inv_i * float(dot)) * inv_j. transformed: the largest finite float for s <= 0,
// else -log2(min(s, 1)) (a NaN s counts as 1). Otherwise ((-inv_i) * float(dot)) * inv_j.
float i8_angular_value(std::int64_t dot, float inv_i, float inv_j, bool transformed);

// Checks, in order: one inverse norm per data row; equal pair counts; then each pair
// just before its value (a negative entry, pairs_i first; either beyond the rows).
// The first failure is the result; no partial values are returned. data is 2-D,
// inv_norms and the pair arrays 1-D.
Fallible<std::vector<float>> i8_angular_pair_values(const StridedArray<std::int8_t>& data,
                                                    const StridedArray<float>& inv_norms,
                                                    const StridedArray<std::int32_t>& pairs_i,
                                                    const StridedArray<std::int32_t>& pairs_j, bool transformed);

}  // namespace quelm
