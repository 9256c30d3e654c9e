#pragma once
// Sequential f32 sums a = Σx², d = Σxy, b = Σy² built in one pass, each with its own
// accumulator in index order: the form of the portable angular kernels.
#include <cstddef>

namespace quelm {

struct NormsAndDot {
    float a;
    float d;
    float b;
};

inline NormsAndDot sequential_norms_and_dot(const float* x, const float* y, std::size_t n) {
    float a = 0.0f;
    float d = 0.0f;
    float b = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        a = a + x[i] * x[i];
        d = d + x[i] * y[i];
        b = b + y[i] * y[i];
    }
    return {a, d, b};
}

}  // namespace quelm
