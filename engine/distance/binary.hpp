#pragma once
// Distances over the nonzero pattern of two vectors (hamming compares raw values).
// An element is nonzero when it does not compare equal to 0, so NaN is nonzero and
// -0.0 is zero. Counts are f32 sums of 1.0, except hamming and matching, which count
// in 32 bits and convert at the end.
#include <cstddef>
#include <cstdint>

#include "distance/distance_constants.hpp"

namespace quelm {

inline float length_as_float(std::size_t n) { return static_cast<float>(static_cast<std::uint64_t>(n)); }

struct BothAndOneNonzero {
    float tt;  // positions where both are nonzero
    float ne;  // positions where exactly one is nonzero
};

// The TT and NE counts shared by dice, kulsinski and sokalsneath, as f32 sums of 1.0.
inline BothAndOneNonzero count_both_and_one_nonzero(const float* x, const float* y, std::size_t n) {
    float tt = 0.0f;
    float ne = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const bool xt = is_nonzero(x[i]);
        const bool yt = is_nonzero(y[i]);
        if (xt && yt) tt = tt + 1.0f;
        if (xt != yt) ne = ne + 1.0f;
    }
    return {tt, ne};
}

struct HammingKernel {
    static constexpr bool HAS_BATCH4 = false;

    static float distance(const float* x, const float* y, std::size_t n) {
        if (n == 0) return 0.0f;
        std::uint32_t k = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (x[i] != y[i]) ++k;
        }
        return static_cast<float>(k) / length_as_float(n);
    }
};

struct JaccardKernel {
    static constexpr bool HAS_BATCH4 = false;

    static float distance(const float* x, const float* y, std::size_t n) {
        float nz = 0.0f;
        float tt = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            const bool xt = is_nonzero(x[i]);
            const bool yt = is_nonzero(y[i]);
            if (xt || yt) nz = nz + 1.0f;
            if (xt && yt) tt = tt + 1.0f;
        }
        if (nz == 0.0f) return 0.0f;
        return (nz - tt) / nz;
    }
};

struct DiceKernel {
    static constexpr bool HAS_BATCH4 = false;

    static float distance(const float* x, const float* y, std::size_t n) {
        const auto [tt, ne] = count_both_and_one_nonzero(x, y, n);
        if (ne == 0.0f) return 0.0f;
        return ne / ((tt + tt) + ne);
    }
};

struct MatchingKernel {
    static constexpr bool HAS_BATCH4 = false;

    static float distance(const float* x, const float* y, std::size_t n) {
        if (n == 0) return 0.0f;
        std::uint32_t k = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (is_nonzero(x[i]) != is_nonzero(y[i])) ++k;
        }
        return static_cast<float>(k) / length_as_float(n);
    }
};

struct KulsinskiKernel {
    static constexpr bool HAS_BATCH4 = false;

    static float distance(const float* x, const float* y, std::size_t n) {
        const auto [tt, ne] = count_both_and_one_nonzero(x, y, n);
        if (ne == 0.0f) return 0.0f;
        const float n_f = length_as_float(n);
        return ((ne - tt) + n_f) / (ne + n_f);
    }
};

// No special case: n = 0 computes 0 / 0 and yields NaN.
struct RogerstanimotoKernel {
    static constexpr bool HAS_BATCH4 = false;

    static float distance(const float* x, const float* y, std::size_t n) {
        float ne = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            if (is_nonzero(x[i]) != is_nonzero(y[i])) ne = ne + 1.0f;
        }
        return (ne + ne) / (length_as_float(n) + ne);
    }
};

// y_i is examined only where x_i is nonzero.
struct RussellraoKernel {
    static constexpr bool HAS_BATCH4 = false;

    static float distance(const float* x, const float* y, std::size_t n) {
        if (n == 0) return 0.0f;
        float tt = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            if (is_nonzero(x[i]) && is_nonzero(y[i])) tt = tt + 1.0f;
        }
        const float n_f = length_as_float(n);
        return (n_f - tt) / n_f;
    }
};

struct SokalsneathKernel {
    static constexpr bool HAS_BATCH4 = false;

    static float distance(const float* x, const float* y, std::size_t n) {
        const auto [tt, ne] = count_both_and_one_nonzero(x, y, n);
        if (ne == 0.0f) return 0.0f;
        return ne / (0.5f * tt + ne);
    }
};

struct YuleKernel {
    static constexpr bool HAS_BATCH4 = false;

    static float distance(const float* x, const float* y, std::size_t n) {
        float tt = 0.0f;
        float tf = 0.0f;
        float ft = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            const bool xt = is_nonzero(x[i]);
            const bool yt = is_nonzero(y[i]);
            if (xt && yt) tt = tt + 1.0f;
            if (xt && !yt) tf = tf + 1.0f;
            if (!xt && yt) ft = ft + 1.0f;
        }
        if (tf == 0.0f) return 0.0f;
        if (ft == 0.0f) return 0.0f;
        const float ff = ((length_as_float(n) - tt) - tf) - ft;
        return ((tf + tf) * ft) / ((ft * tf) + (ff * tt));
    }
};

}  // namespace quelm
