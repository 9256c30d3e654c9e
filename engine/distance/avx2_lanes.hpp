#pragma once
// Lane reductions of the AVX2 forms. Include only from sources that compile AVX2
// code; the two orders pair the lanes differently and are not interchangeable.
#include <immintrin.h>

namespace quelm {

// ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7))
__attribute__((target("avx2"), always_inline)) inline float reduce_eight_lanes(__m256 v) {
    alignas(32) float l[8];
    _mm256_store_ps(l, v);
    return ((l[0] + l[4]) + (l[1] + l[5])) + ((l[2] + l[6]) + (l[3] + l[7]));
}

// ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)), the order of the four-accumulator dot.
__attribute__((target("avx2"), always_inline)) inline float reduce_four_accumulator_lanes(__m256 v) {
    alignas(32) float l[8];
    _mm256_store_ps(l, v);
    return ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
}

// abs(v) lane by lane: clears the sign bit, exact.
__attribute__((target("avx2"), always_inline)) inline __m256 abs_lanes(__m256 v) {
    return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
}

}  // namespace quelm
