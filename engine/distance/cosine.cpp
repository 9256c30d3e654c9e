/*
 * Cosine distance by metric code, in a portable form and an AVX2/FMA form. Both gather the dot and
 * the two squared norms and finish through cosine_from_sums, so they differ only in summation
 * order.
 */
#include "distance/cosine.hpp"

#include <immintrin.h>

#include "distance/avx2_lanes.hpp"
#include "distance/length_checks.hpp"

namespace quelm {

float cosine_portable(const float* x, std::size_t n, const float* y, std::size_t y_len) {
    // Empty input returns 1.0 before y_len is checked; the AVX2 form has no such shortcut.
    if (n == 0) return 1.0f;
    check_second_length(n, y_len);
    const auto [a, d, b] = sequential_norms_and_dot(x, y, n);
    return cosine_from_sums(d, a, b);
}

__attribute__((target("avx2,fma"))) float cosine_avx2(const float* x, std::size_t n, const float* y,
                                                        std::size_t y_len) {
    // Example: n = 13 gives covered = 8, so one vector step runs and five positions go through the
    // tail.
    const std::size_t covered = n - n % 8;
    check_second_length_blocked(n, y_len, covered, 8);
    __m256 dv = _mm256_setzero_ps();
    __m256 xv = _mm256_setzero_ps();
    __m256 yv = _mm256_setzero_ps();
    for (std::size_t i = 0; i < covered; i += 8) {
        const __m256 xs = _mm256_loadu_ps(x + i);
        const __m256 ys = _mm256_loadu_ps(y + i);
        dv = _mm256_fmadd_ps(xs, ys, dv);
        xv = _mm256_fmadd_ps(xs, xs, xv);
        yv = _mm256_fmadd_ps(ys, ys, yv);
    }
    // This uses the eight-lane order, not the four-accumulator order of the dot kernels.
    float d = reduce_eight_lanes(dv);
    float a = reduce_eight_lanes(xv);
    float b = reduce_eight_lanes(yv);
    for (std::size_t i = covered; i < n; ++i) {
        d = d + x[i] * y[i];
        a = a + x[i] * x[i];
        b = b + y[i] * y[i];
    }
    // norm = sqrt(X·Y): the same product as the portable b·a.
    return cosine_from_sums(d, a, b);
}

}  // namespace quelm
