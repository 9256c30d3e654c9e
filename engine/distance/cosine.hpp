#pragma once
// Cosine distances: the logarithmic cosine kernel for unnormalised data, the direct
// kernel on unit rows, and the cosine distance by metric code with its AVX2 form.
#include <cmath>
#include <cstddef>

#include "distance/alternatives.hpp"
#include "distance/cpu_features.hpp"
#include "distance/distance_constants.hpp"
#include "distance/norms_and_dot.hpp"

namespace quelm {

// The last steps of the cosine by metric code, from the three sums: 1.0 for a norm
// product below MIN_NORM_PRODUCT, else 1 − clamp(d / norm, −1, 1) with exactly 0 above 1.
inline float cosine_from_sums(float d, float a, float b) {
    const float r = std::sqrt(b * a);
    if (r < MIN_NORM_PRODUCT) return 1.0f;
    float v = d / r;
    if (-1.0f > v) v = -1.0f;
    if (v > 1.0f) return 0.0f;
    return 1.0f - v;
}

// Cosine distance by metric code, portable: d, a and b each one accumulator in
// index order. y must hold n values (checked before any element is read).
float cosine_portable(const float* x, std::size_t n, const float* y, std::size_t y_len);

// The same distance with three eight-lane FMA sums. Needs AVX2 and FMA.
float cosine_avx2(const float* x, std::size_t n, const float* y, std::size_t y_len);

// log2(sqrt(b·a) / d): an order-preserving transform of the cosine, not clamped.
struct CosineLogKernel {
    static constexpr bool HAS_BATCH4 = false;

    static float distance(const float* x, const float* y, std::size_t n) {
        const auto [a, d, b] = sequential_norms_and_dot(x, y, n);
        if (a == 0.0f && b == 0.0f) return 0.0f;
        if (a == 0.0f || b == 0.0f) return DISTANCE_FLT_MAX;
        if (d <= 0.0f) return DISTANCE_FLT_MAX;
        return std::log2(std::sqrt(b * a) / d);
    }
};

// 1 − clamp(d, −1, 1) on rows of unit length; exactly 0 for d above 1.
inline float cosine_direct_value(float d) {
    float v = d;
    if (-1.0f > v) v = -1.0f;
    if (v > 1.0f) return 0.0f;
    return 1.0f - v;
}

struct CosineDirectKernel {
    static constexpr bool HAS_BATCH4 = true;

    static float distance(const float* x, const float* y, std::size_t n) {
        if (CpuFeatures::has_avx2_fma()) return cosine_direct_value(dot_avx2(x, n, y, n));
        return cosine_direct_value(dot_scalar(x, n, y, n));
    }

    static void distance4(const float* q, const float* r0, const float* r1, const float* r2, const float* r3,
                          std::size_t n, float out[4]) {
        dot4(q, n, r0, n, r1, n, r2, n, r3, n, out);
        for (int k = 0; k < 4; ++k) out[k] = cosine_direct_value(out[k]);
    }
};

}  // namespace quelm
