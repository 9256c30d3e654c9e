/*
 * Squared euclidean sums in a portable form, an AVX2-with-FMA form, and a four-row AVX2 form that
 * loads each block of the query once and reuses it for all four rows. The single-row forms check
 * y's length before reading anything. The vector forms sum whole blocks of eight in lanes, reduce
 * the lanes, then add the remaining positions one at a time. For n = 19, the lanes cover positions
 * 0 to 15 and positions 16 to 18 form the tail.
 */
#include "distance/euclidean.hpp"

#include <immintrin.h>

#include "distance/avx2_lanes.hpp"
#include "distance/four_term_sum.hpp"
#include "distance/length_checks.hpp"

namespace quelm {

float sqeuclidean_scalar(const float* x, std::size_t n, const float* y, std::size_t y_len) {
    // A y shorter than n fails here, before four_term_sum reads any element.
    check_second_length(n, y_len);
    return four_term_sum(n, [x, y](std::size_t i) {
        const float d = x[i] - y[i];
        return d * d;
    });
}

__attribute__((target("avx2,fma"))) float sqeuclidean_avx2(const float* x, std::size_t n, const float* y,
                                                             std::size_t y_len) {
    // For n = 19, covered is 16; with y_len = 10 the check reports index 15, the last position of
    // the first block that does not fit in y.
    const std::size_t covered = n - n % 8;
    check_second_length_blocked(n, y_len, covered, 8);
    __m256 acc = _mm256_setzero_ps();
    for (std::size_t i = 0; i < covered; i += 8) {
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i));
        acc = _mm256_fmadd_ps(d, d, acc);
    }
    float r = reduce_eight_lanes(acc);
    for (std::size_t i = covered; i < n; ++i) {
        const float d = x[i] - y[i];
        r = r + d * d;
    }
    return r;
}

__attribute__((target("avx2,fma"))) void sqeuclidean4_avx2(const float* q, const float* r0, const float* r1,
                                                             const float* r2, const float* r3, std::size_t n,
                                                             float out[4]) {
    // Uses the same block and tail split and the same per-row order of operations as
    // sqeuclidean_avx2, which keeps each out[k] bit-equal to a single call.
    const std::size_t covered = n - n % 8;
    __m256 a0 = _mm256_setzero_ps();
    __m256 a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps();
    __m256 a3 = _mm256_setzero_ps();
    for (std::size_t i = 0; i < covered; i += 8) {
        const __m256 qv = _mm256_loadu_ps(q + i);
        const __m256 d0 = _mm256_sub_ps(qv, _mm256_loadu_ps(r0 + i));
        const __m256 d1 = _mm256_sub_ps(qv, _mm256_loadu_ps(r1 + i));
        const __m256 d2 = _mm256_sub_ps(qv, _mm256_loadu_ps(r2 + i));
        const __m256 d3 = _mm256_sub_ps(qv, _mm256_loadu_ps(r3 + i));
        a0 = _mm256_fmadd_ps(d0, d0, a0);
        a1 = _mm256_fmadd_ps(d1, d1, a1);
        a2 = _mm256_fmadd_ps(d2, d2, a2);
        a3 = _mm256_fmadd_ps(d3, d3, a3);
    }
    float s0 = reduce_eight_lanes(a0);
    float s1 = reduce_eight_lanes(a1);
    float s2 = reduce_eight_lanes(a2);
    float s3 = reduce_eight_lanes(a3);
    // Each tail square is rounded and added on its own, matching the tail of the single-row form.
    for (std::size_t i = covered; i < n; ++i) {
        const float d0 = q[i] - r0[i];
        const float d1 = q[i] - r1[i];
        const float d2 = q[i] - r2[i];
        const float d3 = q[i] - r3[i];
        s0 = s0 + d0 * d0;
        s1 = s1 + d1 * d1;
        s2 = s2 + d2 * d2;
        s3 = s3 + d3 * d3;
    }
    out[0] = s0;
    out[1] = s1;
    out[2] = s2;
    out[3] = s3;
}

}  // namespace quelm
