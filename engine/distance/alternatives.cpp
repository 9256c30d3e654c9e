/*
 * Dot products and two distances built on them, in a portable form and AVX2/FMA forms. The AVX2
 * entry points check lengths and then share one unchecked kernel, so dot_avx2 and log_dot_avx2
 * compute the same dot. dot2_avx2 repeats that kernel's accumulator layout and reduction order for
 * two rows, so each of its results matches the single dot bit for bit. dot4 chooses its path once
 * from CpuFeatures, and alternative_inner_product always uses the portable dot.
 */
#include "distance/alternatives.hpp"

#include <immintrin.h>

#include "distance/avx2_lanes.hpp"
#include "distance/four_term_sum.hpp"
#include "distance/length_checks.hpp"

namespace quelm {

namespace {

// The tail and the lane layout of the four-accumulator dot: 32 values per step in
// four eight-lane loads, the remainder one position at a time.
inline std::size_t four_accumulator_covered(std::size_t n) { return n - n % 32; }

__attribute__((target("avx2,fma"))) inline float dot_avx2_unchecked(const float* x, const float* y,
                                                                      std::size_t n) {
    // Example: n = 70 gives covered = 64, so two 32-value steps run and positions 64 to 69 go
    // through the scalar tail. For n below 32 the vector block is skipped and r stays 0 before the
    // tail.
    const std::size_t covered = four_accumulator_covered(n);
    float r = 0.0f;
    if (covered != 0) {
        __m256 a0 = _mm256_setzero_ps();
        __m256 a1 = _mm256_setzero_ps();
        __m256 a2 = _mm256_setzero_ps();
        __m256 a3 = _mm256_setzero_ps();
        for (std::size_t i = 0; i < covered; i += 32) {
            a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i), a0);
            a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8), _mm256_loadu_ps(y + i + 8), a1);
            a2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 16), _mm256_loadu_ps(y + i + 16), a2);
            a3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 24), _mm256_loadu_ps(y + i + 24), a3);
        }
        // The accumulators are added in pairs before the lane reduction; dot2_avx2 has to keep
        // exactly this pairing to match bit for bit.
        r = reduce_four_accumulator_lanes(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
    }
    // Each tail product is rounded and then added, not fused, just as in the tail of dot2_avx2.
    for (std::size_t i = covered; i < n; ++i) r = r + x[i] * y[i];
    return r;
}

}  // namespace

float dot_scalar(const float* x, std::size_t n, const float* y, std::size_t y_len) {
    // The length of y is checked before four_term_sum reads any element.
    check_second_length(n, y_len);
    return four_term_sum(n, [x, y](std::size_t i) { return x[i] * y[i]; });
}

__attribute__((target("avx2,fma"))) float dot_avx2(const float* x, std::size_t n, const float* y,
                                                     std::size_t y_len) {
    // The length check runs before the unchecked kernel reads y; it is given the covered count and
    // the block width 8 along with n.
    check_second_length_blocked(n, y_len, four_accumulator_covered(n), 8);
    return dot_avx2_unchecked(x, y, n);
}

__attribute__((target("avx2,fma"))) float log_dot_avx2(const float* x, std::size_t n, const float* y,
                                                         std::size_t y_len) {
    check_second_length_blocked(n, y_len, four_accumulator_covered(n), 8);
    // Example: a dot of 0.25 gives −log2(0.25) = 2; a dot of 0 or below gives FLT_MAX.
    return log_dot_value(dot_avx2_unchecked(x, y, n));
}

__attribute__((target("avx2,fma"))) void dot2_avx2(const float* q, const float* r0, const float* r1,
                                                     std::size_t n, float out[2]) {
    // The split is the same as in dot_avx2_unchecked, and each block of q is loaded once and feeds
    // both rows' accumulators. Nothing checks lengths here, so callers must make sure both rows
    // hold n values.
    const std::size_t covered = four_accumulator_covered(n);
    float s0 = 0.0f;
    float s1 = 0.0f;
    if (covered != 0) {
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
        __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
        __m256 b0 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps();
        __m256 b2 = _mm256_setzero_ps(), b3 = _mm256_setzero_ps();
        for (std::size_t i = 0; i < covered; i += 32) {
            const __m256 q0 = _mm256_loadu_ps(q + i);
            const __m256 q1 = _mm256_loadu_ps(q + i + 8);
            const __m256 q2 = _mm256_loadu_ps(q + i + 16);
            const __m256 q3 = _mm256_loadu_ps(q + i + 24);
            a0 = _mm256_fmadd_ps(q0, _mm256_loadu_ps(r0 + i), a0);
            a1 = _mm256_fmadd_ps(q1, _mm256_loadu_ps(r0 + i + 8), a1);
            a2 = _mm256_fmadd_ps(q2, _mm256_loadu_ps(r0 + i + 16), a2);
            a3 = _mm256_fmadd_ps(q3, _mm256_loadu_ps(r0 + i + 24), a3);
            b0 = _mm256_fmadd_ps(q0, _mm256_loadu_ps(r1 + i), b0);
            b1 = _mm256_fmadd_ps(q1, _mm256_loadu_ps(r1 + i + 8), b1);
            b2 = _mm256_fmadd_ps(q2, _mm256_loadu_ps(r1 + i + 16), b2);
            b3 = _mm256_fmadd_ps(q3, _mm256_loadu_ps(r1 + i + 24), b3);
        }
        s0 = reduce_four_accumulator_lanes(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
        s1 = reduce_four_accumulator_lanes(_mm256_add_ps(_mm256_add_ps(b0, b1), _mm256_add_ps(b2, b3)));
    }
    for (std::size_t i = covered; i < n; ++i) {
        s0 = s0 + q[i] * r0[i];
        s1 = s1 + q[i] * r1[i];
    }
    out[0] = s0;
    out[1] = s1;
}

void dot4(const float* q, std::size_t q_len, const float* r0, std::size_t r0_len, const float* r1,
          std::size_t r1_len, const float* r2, std::size_t r2_len, const float* r3, std::size_t r3_len,
          float out[4]) {
    check_eq(q_len, r0_len);
    check_eq(q_len, r1_len);
    check_eq(q_len, r2_len);
    check_eq(q_len, r3_len);
    // The AVX2 path makes two paired passes, and out + 2 receives rows 2 and 3.
    if (CpuFeatures::has_avx2_fma()) {
        dot2_avx2(q, r0, r1, q_len, out);
        dot2_avx2(q, r2, r3, q_len, out + 2);
        return;
    }
    // dot_scalar checks each length again; all of these checks have already passed above.
    out[0] = dot_scalar(q, q_len, r0, r0_len);
    out[1] = dot_scalar(q, q_len, r1, r1_len);
    out[2] = dot_scalar(q, q_len, r2, r2_len);
    out[3] = dot_scalar(q, q_len, r3, r3_len);
}

float alternative_inner_product(const float* x, std::size_t n, const float* y, std::size_t y_len) {
    const float s = dot_scalar(x, n, y, y_len);
    // A NaN dot fails s <= 0 and becomes 1/NaN = NaN. Example: s = 0.5 gives 2.0 and s = 4 gives
    // 0.25, so a larger dot ranks closer.
    if (s <= 0.0f) return DISTANCE_FLT_MAX;
    return 1.0f / s;
}

}  // namespace quelm
