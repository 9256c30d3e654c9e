/*
 * Computes the manhattan distance two ways: a portable four-term sum, and an AVX2 loop that adds
 * absolute lane differences over whole blocks of eight, reduces them once, then adds a scalar
 * tail. Both check y's length before reading.
 */
#include "distance/minkowski.hpp"

#include <immintrin.h>

#include "distance/avx2_lanes.hpp"
#include "distance/four_term_sum.hpp"
#include "distance/length_checks.hpp"

namespace quelm {

float manhattan_scalar(const float* x, std::size_t n, const float* y, std::size_t y_len) {
    check_second_length(n, y_len);
    return four_term_sum(n, [x, y](std::size_t i) { return std::fabs(x[i] - y[i]); });
}

// Only AVX2 is required here: the sum has no multiply to fuse.
__attribute__((target("avx2"))) float manhattan_avx2(const float* x, std::size_t n, const float* y,
                                                       std::size_t y_len) {
    // Example: n = 19 gives covered = 16, so there are two vector blocks, then positions 16 to 18
    // are added one by one after the reduction.
    const std::size_t covered = n - n % 8;
    check_second_length_blocked(n, y_len, covered, 8);
    __m256 acc = _mm256_setzero_ps();
    for (std::size_t i = 0; i < covered; i += 8) {
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i));
        acc = _mm256_add_ps(acc, abs_lanes(d));
    }
    float r = reduce_eight_lanes(acc);
    for (std::size_t i = covered; i < n; ++i) r = r + std::fabs(x[i] - y[i]);
    return r;
}

}  // namespace quelm
