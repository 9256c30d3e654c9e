/*
 * Both dot products refuse a b shorter than the part they read in bulk before summing anything.
 * The AVX2 one fuses multiply and add in eight lanes, so its result can round differently from the
 * portable sequential sum on the same inputs.
 */
#include "tree/tree_dot.hpp"

#include <immintrin.h>

#include "core/internal_failure.hpp"

namespace quelm {

float tree_dot_portable(const float* a, std::size_t len, const float* b, std::size_t b_len) {
    // Checked once up front, so the loop below reads b without further checks.
    if (b_len < len) fail_index_out_of_bounds(b_len, b_len);
    float s = 0.0f;
    for (std::size_t i = 0; i < len; ++i) s = s + a[i] * b[i];
    return s;
}

__attribute__((target("avx2,fma"))) float tree_dot_avx2(const float* a, std::size_t len, const float* b,
                                                          std::size_t b_len) {
    const std::size_t blocks = len / 8;
    // The vector part reads b only up to 8 * blocks; the tail checks each index.
    if (b_len < blocks * 8) fail_index_out_of_bounds(b_len, b_len);
    __m256 acc = _mm256_setzero_ps();
    for (std::size_t k = 0; k < blocks; ++k) {
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + 8 * k), _mm256_loadu_ps(b + 8 * k), acc);
    }
    alignas(32) float l[8];
    _mm256_store_ps(l, acc);
    float s = ((l[0] + l[4]) + (l[1] + l[5])) + ((l[2] + l[6]) + (l[3] + l[7]));
    for (std::size_t i = blocks * 8; i < len; ++i) {
        if (i >= b_len) fail_index_out_of_bounds(b_len, i);
        s = s + a[i] * b[i];
    }
    return s;
}

}  // namespace quelm
