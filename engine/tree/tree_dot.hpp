#pragma once
// The dot product of all tree code (building, breadth-first margins, descent). Its
// summation order is fixed so that a split margin is reproducible on one processor.
#include <cstddef>
#include <cstdint>

#include "distance/cpu_features.hpp"

namespace quelm {

// Tie margins and near-zero hyperplane norms are judged against this bound
// (f32 0x322BCC77).
inline constexpr float SPLIT_EPSILON = 1e-8f;

// Eight-lane FMA sum, lanes reduced ((0+4)+(1+5))+((2+6)+(3+7)), then a sequential
// tail of rounded products. b must hold at least len values.
float tree_dot_avx2(const float* a, std::size_t len, const float* b, std::size_t b_len);

// Sequential sum of rounded products.
float tree_dot_portable(const float* a, std::size_t len, const float* b, std::size_t b_len);

inline float tree_dot(const float* a, std::size_t len, const float* b, std::size_t b_len) {
    if (CpuFeatures::has_avx2_fma()) return tree_dot_avx2(a, len, b, b_len);
    return tree_dot_portable(a, len, b, b_len);
}

}  // namespace quelm
