#pragma once
// Squared euclidean sums and the sqeuclidean kernel (euclidean reports its square
// root through a correction after sorting).
#include <cstddef>

#include "distance/cpu_features.hpp"

namespace quelm {

// Σ (x_i − y_i)², portable four-term order. y must hold n values.
float sqeuclidean_scalar(const float* x, std::size_t n, const float* y, std::size_t y_len);

// Σ (x_i − y_i)², eight lanes with FMA, lanes reduced ((0+4)+(1+5))+((2+6)+(3+7)),
// then a tail of rounded squares. Needs AVX2 and FMA.
float sqeuclidean_avx2(const float* x, std::size_t n, const float* y, std::size_t y_len);

// sqeuclidean_avx2(q, r_k) for four rows at once, bit for bit, reading each block of
// q once. Every row must hold n values; no length check of its own.
void sqeuclidean4_avx2(const float* q, const float* r0, const float* r1, const float* r2, const float* r3,
                       std::size_t n, float out[4]);

struct SqeuclideanKernel {
    static constexpr bool HAS_BATCH4 = true;

    static float distance(const float* x, const float* y, std::size_t n) {
        if (CpuFeatures::has_avx2_fma()) return sqeuclidean_avx2(x, n, y, n);
        return sqeuclidean_scalar(x, n, y, n);
    }

    static void distance4(const float* q, const float* r0, const float* r1, const float* r2, const float* r3,
                          std::size_t n, float out[4]) {
        if (CpuFeatures::has_avx2_fma()) {
            sqeuclidean4_avx2(q, r0, r1, r2, r3, n, out);
            return;
        }
        out[0] = sqeuclidean_scalar(q, n, r0, n);
        out[1] = sqeuclidean_scalar(q, n, r1, n);
        out[2] = sqeuclidean_scalar(q, n, r2, n);
        out[3] = sqeuclidean_scalar(q, n, r3, n);
    }
};

}  // namespace quelm
