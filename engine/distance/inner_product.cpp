/*
 * Plain dot products in a portable four-term form and an AVX2-with-FMA form; each checks y's
 * length before its first load.
 */
#include "distance/inner_product.hpp"

#include <immintrin.h>

#include "distance/avx2_lanes.hpp"
#include "distance/four_term_sum.hpp"
#include "distance/length_checks.hpp"

namespace quelm {

float inner_product_scalar(const float* x, std::size_t n, const float* y, std::size_t y_len) {
    check_second_length(n, y_len);
    return four_term_sum(n, [x, y](std::size_t i) { return x[i] * y[i]; });
}

__attribute__((target("avx2,fma"))) float inner_product_avx2(const float* x, std::size_t n, const float* y,
                                                               std::size_t y_len) {
    // Example: n = 11 gives covered = 8, so one FMA block runs, then positions 8 to 10 are added
    // as separately rounded products.
    const std::size_t covered = n - n % 8;
    check_second_length_blocked(n, y_len, covered, 8);
    __m256 acc = _mm256_setzero_ps();
    for (std::size_t i = 0; i < covered; i += 8) {
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i), acc);
    }
    float r = reduce_eight_lanes(acc);
    for (std::size_t i = covered; i < n; ++i) r = r + x[i] * y[i];
    return r;
}

}  // namespace quelm
