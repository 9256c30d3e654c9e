#pragma once
// Distances between vectors read as (unnormalised) distributions: hellinger, and the
// smoothed jensen_shannon and symmetric_kl divergences.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "distance/distance_constants.hpp"

namespace quelm {

// A negative product gives a NaN root, and a NaN u gives 0, like any u not above 0.
struct HellingerKernel {
    static constexpr bool HAS_BATCH4 = false;

    static float distance(const float* x, const float* y, std::size_t n) {
        float sx = 0.0f;
        float r = 0.0f;
        float sy = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            sx = sx + x[i];
            r = r + std::sqrt(x[i] * y[i]);
            sy = sy + y[i];
        }
        if (sx == 0.0f && sy == 0.0f) return 0.0f;
        if (sx == 0.0f || sy == 0.0f) return 1.0f;
        const float u = 1.0f - r / std::sqrt(sy * sx);
        if (u > 0.0f) return std::sqrt(u);
        return 0.0f;
    }
};

// Both divergences normalise each vector to a distribution after adding
// PROBABILITY_SMOOTHING to every element, then sum one term per position.
template <class Term>
inline float smoothed_divergence(const float* x, const float* y, std::size_t n, Term term) {
    if (n == 0) return 0.0f;
    float sx = 0.0f;
    float sy = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        sx = sx + x[i];
        sy = sy + y[i];
    }
    const float w = static_cast<float>(static_cast<std::uint64_t>(n)) * PROBABILITY_SMOOTHING;
    const float dx = w + sx;
    const float dy = w + sy;
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float p = (x[i] + PROBABILITY_SMOOTHING) / dx;
        const float q = (y[i] + PROBABILITY_SMOOTHING) / dy;
        s = s + term(p, q);
    }
    return s;
}

struct JensenShannonKernel {
    static constexpr bool HAS_BATCH4 = false;

    static float distance(const float* x, const float* y, std::size_t n) {
        return smoothed_divergence(x, y, n, [](float p, float q) {
            const float m = (q + p) * 0.5f;
            return (q * std::log(q / m) + p * std::log(p / m)) * 0.5f;
        });
    }
};

struct SymmetricKlKernel {
    static constexpr bool HAS_BATCH4 = false;

    static float distance(const float* x, const float* y, std::size_t n) {
        return smoothed_divergence(x, y, n, [](float p, float q) { return q * std::log(q / p) + p * std::log(p / q); });
    }
};

}  // namespace quelm
