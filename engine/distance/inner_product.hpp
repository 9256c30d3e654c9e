#pragma once
// The plain dot product behind the inner_product and dot arms of the distance by
// metric code. It sums in other orders than the engine's dot forms; neither is
// substituted for the other.
#include <cstddef>

namespace quelm {

// Σ x_i·y_i, portable four-term order (the same computation as dot_scalar).
float inner_product_scalar(const float* x, std::size_t n, const float* y, std::size_t y_len);

// Σ x_i·y_i, eight lanes with FMA, reduced ((0+4)+(1+5))+((2+6)+(3+7)), then a tail of
// rounded products. Needs AVX2 and FMA.
float inner_product_avx2(const float* x, std::size_t n, const float* y, std::size_t y_len);

}  // namespace quelm
