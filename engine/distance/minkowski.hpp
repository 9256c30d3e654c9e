#pragma once
// Distances built from coordinate differences: manhattan, chebyshev, canberra and
// braycurtis.
#include <cmath>
#include <cstddef>

#include "distance/cpu_features.hpp"

namespace quelm {

// Σ abs(x_i − y_i), portable four-term order.
float manhattan_scalar(const float* x, std::size_t n, const float* y, std::size_t y_len);

// Σ abs(x_i − y_i), eight lanes without FMA, reduced ((0+4)+(1+5))+((2+6)+(3+7)), then
// the tail. Needs AVX2 only.
float manhattan_avx2(const float* x, std::size_t n, const float* y, std::size_t y_len);

// manhattan_avx2 when the processor has AVX2 (FMA is not needed), else the portable sum.
inline float manhattan_distance(const float* x, std::size_t n, const float* y, std::size_t y_len) {
    if (CpuFeatures::has_avx2()) return manhattan_avx2(x, n, y, y_len);
    return manhattan_scalar(x, n, y, y_len);
}

struct ManhattanKernel {
    static constexpr bool HAS_BATCH4 = false;

    static float distance(const float* x, const float* y, std::size_t n) { return manhattan_distance(x, n, y, n); }
};

// Running maximum from +0.0; a NaN difference never replaces it. The differences are
// non-negative (never -0.0) or NaN, so the maximum of the others does not depend on the
// order in which they are visited: eight independent running maxima, combined at the
// end, give exactly the sequential result and let the loop use vector maxima.
struct ChebyshevKernel {
    static constexpr bool HAS_BATCH4 = false;

    static float distance(const float* x, const float* y, std::size_t n) {
        float lane[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        const std::size_t whole = n - n % 8;
        for (std::size_t i = 0; i < whole; i += 8) {
            for (std::size_t l = 0; l < 8; ++l) {
                const float d = std::fabs(x[i + l] - y[i + l]);
                lane[l] = d > lane[l] ? d : lane[l];
            }
        }
        float m = 0.0f;
        for (std::size_t l = 0; l < 8; ++l) m = lane[l] > m ? lane[l] : m;
        for (std::size_t i = whole; i < n; ++i) {
            const float d = std::fabs(x[i] - y[i]);
            m = d > m ? d : m;
        }
        return m;
    }
};

// Positions whose denominator is 0 or NaN add nothing.
struct CanberraKernel {
    static constexpr bool HAS_BATCH4 = false;

    static float distance(const float* x, const float* y, std::size_t n) {
        float s = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            const float den = std::fabs(y[i]) + std::fabs(x[i]);
            if (den > 0.0f) s = s + std::fabs(x[i] - y[i]) / den;
        }
        return s;
    }
};

// P / Q; a denominator that is not positive (0 or NaN) gives 0.
struct BraycurtisKernel {
    static constexpr bool HAS_BATCH4 = false;

    static float distance(const float* x, const float* y, std::size_t n) {
        float p = 0.0f;
        float q = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            p = p + std::fabs(x[i] - y[i]);
            q = q + std::fabs(x[i] + y[i]);
        }
        if (!(q > 0.0f)) return 0.0f;
        return p / q;
    }
};

}  // namespace quelm
