#pragma once
// Dot products and the distances that replace a similarity by an order-preserving
// transform of it: dot_log (−log2 of the dot product) and the reciprocal dot of
// inner_product. The corrections turn them back into reported distances.
#include <cmath>
#include <cstddef>

#include "distance/cpu_features.hpp"
#include "distance/distance_constants.hpp"

namespace quelm {

// Σ x_i·y_i, portable four-term order. y must hold n values.
float dot_scalar(const float* x, std::size_t n, const float* y, std::size_t y_len);

// Σ x_i·y_i with four FMA accumulators over 32 values per step, lanes summed
// (A0+A1)+(A2+A3) and reduced ((0+4)+(2+6))+((1+5)+(3+7)), then up to 31 rounded
// products one by one. Needs AVX2 and FMA.
float dot_avx2(const float* x, std::size_t n, const float* y, std::size_t y_len);

// The dot_log value from the dot of dot_avx2. Needs AVX2 and FMA.
float log_dot_avx2(const float* x, std::size_t n, const float* y, std::size_t y_len);

// (dot_avx2(q, r0), dot_avx2(q, r1)) bit for bit, reading each block of q once.
// Both rows must hold n values. Needs AVX2 and FMA.
void dot2_avx2(const float* q, const float* r0, const float* r1, std::size_t n, float out[2]);

// Four dot products of q, each bit for bit the single dot of the path taken
// (dot_avx2 with AVX2 and FMA, else dot_scalar). Every row length must equal q's,
// checked for rows 0 to 3 before anything is computed.
void dot4(const float* q, std::size_t q_len, const float* r0, std::size_t r0_len, const float* r1,
          std::size_t r1_len, const float* r2, std::size_t r2_len, const float* r3, std::size_t r3_len,
          float out[4]);

// FLT_MAX for a portable dot <= 0 (ordered, so ±0 too), else 1/dot. NaN stays NaN;
// a tiny positive dot gives +inf. Portable only.
float alternative_inner_product(const float* x, std::size_t n, const float* y, std::size_t y_len);

// The dot_log rule on a finished dot product: FLT_MAX for s <= 0, else −log2(s).
inline float log_dot_value(float s) {
    if (s <= 0.0f) return DISTANCE_FLT_MAX;
    return -std::log2(s);
}

struct DotLogKernel {
    static constexpr bool HAS_BATCH4 = true;

    static float distance(const float* x, const float* y, std::size_t n) {
        if (CpuFeatures::has_avx2_fma()) return log_dot_avx2(x, n, y, n);
        return log_dot_value(dot_scalar(x, n, y, n));
    }

    static void distance4(const float* q, const float* r0, const float* r1, const float* r2, const float* r3,
                          std::size_t n, float out[4]) {
        dot4(q, n, r0, n, r1, n, r2, n, r3, n, out);
        for (int k = 0; k < 4; ++k) out[k] = log_dot_value(out[k]);
    }
};

struct InnerProductKernel {
    static constexpr bool HAS_BATCH4 = false;

    static float distance(const float* x, const float* y, std::size_t n) {
        return alternative_inner_product(x, n, y, n);
    }
};

}  // namespace quelm
