/*
 * Checks that the portable and AVX2/FMA dot products match two reference summation orders bit for
 * bit. It also checks that tree_dot returns the fused result when the CPU reports AVX2 and FMA,
 * and the portable result while a ForcePortableForTesting object is alive. A second operand
 * shorter than the first must throw InternalFailure in both forms.
 */
#include "tree/tree_dot.hpp"

#include <bit>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "core/internal_failure.hpp"
#include "distance/cpu_features.hpp"
#include "tree_test_data.hpp"

namespace quelm {
namespace {

// Reference for the portable form: one rounded product and one rounded add per element, strictly
// left to right, so any reordering would change the bits.
float sequential_dot(const float* a, const float* b, std::size_t n) {
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float p = a[i] * b[i];
        s = s + p;
    }
    return s;
}

// Eight fused chains in block order, a fixed reduction, then rounded tail products.
float lane_dot(const float* a, const float* b, std::size_t n) {
    float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    // Rounds n down to whole blocks of eight, e.g. n = 17 gives whole = 16: two fused blocks and
    // one rounded tail product.
    const std::size_t whole = n / 8 * 8;
    for (std::size_t k = 0; k < whole; k += 8)
        for (std::size_t j = 0; j < 8; ++j) lane[j] = std::fmaf(a[k + j], b[k + j], lane[j]);
    // The pairing of lane j with lane j + 4 has to match the kernel exactly, because float
    // addition is not associative.
    float s = ((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7]));
    for (std::size_t i = whole; i < n; ++i) {
        const float p = a[i] * b[i];
        s = s + p;
    }
    return s;
}

TEST(TreeDot, BothFormsFollowTheirSummationOrder) {
    const std::vector<float> a = tree_test::random_values(1031, 1);
    const std::vector<float> b = tree_test::random_values(1031, 2);
    // The lengths sit just below, on and above block multiples, plus zero and the full buffer.
    for (std::size_t n : {0, 1, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 100, 1031}) {
        const float portable = tree_dot_portable(a.data(), n, b.data(), n);
        // Comparing bit patterns rather than float values catches even a sign-of-zero difference.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(portable), std::bit_cast<std::uint32_t>(sequential_dot(a.data(), b.data(), n)))
            << n;
        if (CpuFeatures::has_avx2_fma()) {
            const float fused = tree_dot_avx2(a.data(), n, b.data(), n);
            EXPECT_EQ(std::bit_cast<std::uint32_t>(fused), std::bit_cast<std::uint32_t>(lane_dot(a.data(), b.data(), n)))
                << n;
            EXPECT_EQ(tree_dot(a.data(), n, b.data(), n), fused);
            // With n below 8, whole is 0, so the lanes reduce to zero and the tail loop repeats
            // sequential_dot.
            if (n < 8) EXPECT_EQ(fused, portable);  // same order below one block
        }
        // Created after the fused checks so that they see normal dispatch; it stays in force only
        // to the end of this iteration.
        ForcePortableForTesting force;
        EXPECT_EQ(tree_dot(a.data(), n, b.data(), n), portable);
    }
}

TEST(TreeDot, ShortSecondOperandFails) {
    const std::vector<float> a(20, 1.0f), b(20, 1.0f);
    EXPECT_THROW(tree_dot_portable(a.data(), 12, b.data(), 11), InternalFailure);
    if (CpuFeatures::has_avx2_fma()) {
        EXPECT_THROW(tree_dot_avx2(a.data(), 12, b.data(), 11), InternalFailure);
        // A length of exactly two blocks shows the check also runs when there is no tail.
        EXPECT_THROW(tree_dot_avx2(a.data(), 16, b.data(), 15), InternalFailure);
    }
}

}  // namespace
}  // namespace quelm
