#pragma once
// Angle-based distances: correlation (cosine of the centred vectors), true_angular
// (the angle normalised by pi) and tsss (triangle times sector area).
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "distance/distance_constants.hpp"
#include "distance/norms_and_dot.hpp"

namespace quelm {

// Two passes: the means by division, then the centred sums. Not clamped.
struct CorrelationKernel {
    static constexpr bool HAS_BATCH4 = false;

    static float distance(const float* x, const float* y, std::size_t n) {
        if (n == 0) return 0.0f;
        float sum_x = 0.0f;
        float sum_y = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            sum_x = sum_x + x[i];
            sum_y = sum_y + y[i];
        }
        const float n_f = static_cast<float>(static_cast<std::uint64_t>(n));
        const float mx = sum_x / n_f;
        const float my = sum_y / n_f;
        float c = 0.0f;
        float sxx = 0.0f;
        float syy = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            const float xc = x[i] - mx;
            const float yc = y[i] - my;
            c = c + xc * yc;
            sxx = sxx + xc * xc;
            syy = syy + yc * yc;
        }
        if (sxx == 0.0f && syy == 0.0f) return 0.0f;
        if (c == 0.0f) return 1.0f;
        return 1.0f - c / std::sqrt(sxx * syy);
    }
};

// The angle normalised by pi, acos(t) / pi, for every pair of non-zero vectors: 0 for
// parallel, 0.5 for orthogonal and 1.0 for opposite directions. The value grows with
// the angle over its whole range, so obtuse pairs rank behind acute ones instead of
// collapsing into one sentinel. Two zero vectors are at 0, a zero vector against a
// non-zero one at FLT_MAX (no angle exists).
struct TrueAngularKernel {
    static constexpr bool HAS_BATCH4 = false;

    static float distance(const float* x, const float* y, std::size_t n) {
        const auto [a, d, b] = sequential_norms_and_dot(x, y, n);
        if (a == 0.0f && b == 0.0f) return 0.0f;
        if (a == 0.0f || b == 0.0f) return DISTANCE_FLT_MAX;
        float t = d / std::sqrt(b * a);
        if (-1.0f > t) t = -1.0f;
        if (t > 1.0f) t = 1.0f;
        return std::acos(t) / TRUE_ANGULAR_PI;
    }
};

// Triangle area times sector area; parallel vectors of different length are not at
// distance 0, equal vectors are.
struct TsssKernel {
    static constexpr bool HAS_BATCH4 = false;

    static float distance(const float* x, const float* y, std::size_t n) {
        float b = 0.0f;
        float a = 0.0f;
        float d = 0.0f;
        float e = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            b = b + y[i] * y[i];
            a = a + x[i] * x[i];
            d = d + x[i] * y[i];
            const float diff = x[i] - y[i];
            e = e + diff * diff;
        }
        const float nx = std::sqrt(a);
        const float ny = std::sqrt(b);
        const float p = ny * nx;
        if (p < MIN_NORM_PRODUCT) return 0.0f;
        const float md = std::fabs(nx - ny);
        float t = d / p;
        if (-1.0f > t) t = -1.0f;
        if (t > 1.0f) t = 1.0f;
        const float theta = std::acos(t) + TSSS_ANGLE_OFFSET;
        float s = std::sqrt(e) + md;
        s = (s * s) * theta;
        return ((std::sin(theta) * p) * 0.5f) * s;
    }
};

}  // namespace quelm
