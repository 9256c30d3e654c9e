/*
 * Tests metric_distance, which dispatches on a metric code to one distance formula between two
 * float vectors. Each test runs under every feature level this processor can reach, set through
 * FeatureOverride. Results are compared bit for bit against fixed worked values, against the
 * per-metric kernels, and against the AVX2 or scalar primitives chosen for that level. They also
 * cover what happens on empty input, on a second vector shorter than the first, and on codes
 * outside the table.
 */
#include "distance/metric_distance.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "distance/distance_kernels.hpp"
#include "distance/distance_test_support.hpp"
#include "distance/euclidean.hpp"
#include "distance/inner_product.hpp"
#include "distance/minkowski.hpp"

namespace quelm {
namespace {

using namespace distance_test;

const float NaN = std::numeric_limits<float>::quiet_NaN();

// Passes each vector's own size, so a test controls the lengths independently by the vectors it
// builds.
float md(int code, const std::vector<float>& x, const std::vector<float>& y) {
    return metric_distance(static_cast<MetricCode>(code), x.data(), x.size(), y.data(), y.size());
}

// Builds the bounds-failure text that the tests expect the distance code to raise when it reads
// past the end of the second vector.
std::string oob(std::size_t len, std::size_t index) {
    return "index out of bounds: the len is " + std::to_string(len) + " but the index is " + std::to_string(index);
}

// Worked numbers: code 2 of (0,0) and (3,4) is 9 + 16 = 25, and code 0 is its root, 5. Code 8
// negates 1·3 + 2·4 = 11. Code 9 gives 1 - 0.25 = 0.75 for 0.5·0.5, and 1 - 2 = -1 for 2·1. For
// code 18 the rows differ in two places and match in two, giving 4 / (1 + 1 + 4). Code 19 has one
// of four positions set in both, giving 3/4.
TEST(MetricDistance, WorkedExamples) {
    const struct {
        int code;
        std::vector<float> x, y;
        float expected;
    } cases[] = {
        {0, {0.0f, 0.0f}, {3.0f, 4.0f}, 5.0f},
        {1, {0.0f, 0.0f}, {3.0f, 4.0f}, 5.0f},
        {2, {0.0f, 0.0f}, {3.0f, 4.0f}, 25.0f},
        {3, {1.0f, -2.0f}, {0.0f, 2.0f}, 5.0f},
        {7, {1.0f, 0.0f}, {0.0f, 1.0f}, 1.0f},
        {7, {1.0f, 0.0f}, {-1.0f, 0.0f}, 2.0f},
        {7, {1.0f, 0.0f}, {2.0f, 0.0f}, 0.0f},
        {7, {0.0f, 0.0f}, {2.0f, 1.0f}, 1.0f},
        {7, {1e-7f, 0.0f}, {1e-6f, 0.0f}, 1.0f},  // norm product 1e-13 is degenerate
        {8, {1.0f, 2.0f}, {3.0f, 4.0f}, -11.0f},
        {8, {1.0f, 0.0f}, {-1.0f, 0.0f}, 1.0f},
        {9, {0.5f}, {0.5f}, 0.75f},
        {9, {2.0f}, {1.0f}, -1.0f},
        {9, {0.0f}, {1.0f}, 1.0f},
        {9, {-1.0f}, {1.0f}, 1.0f},
        {18, {1.0f, 1.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 1.0f, 0.0f}, 4.0f / 6.0f},
        {20, {1.0f, 1.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 1.0f, 0.0f}, 4.0f / 6.0f},
        {19, {1.0f, 1.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 1.0f, 0.0f}, 3.0f / 4.0f},
    };
    for (Path path : runnable_paths()) {
        SCOPED_TRACE(path_name(path));
        FeatureOverride features(word_for(path));
        for (const auto& c : cases) EXPECT_SAME_BITS(md(c.code, c.x, c.y), c.expected) << "code " << c.code;
        // NaN must pass through the dot and cosine arms rather than be caught by their zero or
        // degenerate branches.
        EXPECT_TRUE(std::isnan(md(9, {NaN}, {1.0f})));
        EXPECT_TRUE(std::isnan(md(7, {NaN, 1.0f}, {1.0f, 1.0f})));
    }
}

TEST(MetricDistance, EmptyVectors) {
    for (Path path : runnable_paths()) {
        SCOPED_TRACE(path_name(path));
        FeatureOverride features(word_for(path));
        for (int code = 0; code <= 25; ++code) {
            const float v = md(code, {}, {});
            // Codes 18 and 20 give NaN on empty input, so they are checked with isnan, since NaN
            // bits cannot be compared to a fixed constant.
            if (code == 18 || code == 20) {
                EXPECT_TRUE(std::isnan(v)) << code;
            } else {
                // On empty input, cosine (7) and dot (9) give 1. Inner product (8) gives -0.0
                // because it negates a zero sum. Every other code gives +0.0, and the sign bit is
                // checked too.
                const float expected = (code == 7 || code == 9) ? 1.0f : code == 8 ? -0.0f : 0.0f;
                EXPECT_SAME_BITS(v, expected) << code;
            }
        }
    }
}

// The arms without an AVX2 form compute the kernel formulas; the others use the
// primitives of the path; code 1 is code 0 and code 20 is code 18.
TEST(MetricDistance, ArmsAgreeWithKernelsAndPrimitives) {
    using KernelFn = float (*)(const float*, const float*, std::size_t);
    const struct {
        int code;
        KernelFn kernel;
    } kernel_arms[] = {
        {4, &ChebyshevKernel::distance},       {5, &CanberraKernel::distance},
        {6, &BraycurtisKernel::distance},      {10, &CorrelationKernel::distance},
        {11, &TrueAngularKernel::distance},    {12, &TsssKernel::distance},
        {13, &HammingKernel::distance},        {14, &JaccardKernel::distance},
        {15, &DiceKernel::distance},           {16, &MatchingKernel::distance},
        {17, &KulsinskiKernel::distance},      {18, &RogerstanimotoKernel::distance},
        {19, &RussellraoKernel::distance},     {20, &RogerstanimotoKernel::distance},
        {21, &SokalsneathKernel::distance},    {22, &YuleKernel::distance},
        {23, &HellingerKernel::distance},      {24, &JensenShannonKernel::distance},
        {25, &SymmetricKlKernel::distance},
    };
    for (Path path : runnable_paths()) {
        SCOPED_TRACE(path_name(path));
        FeatureOverride features(word_for(path));
        const bool fma = CpuFeatures::has_avx2_fma();
        for (std::size_t n : {std::size_t{1}, std::size_t{9}, std::size_t{33}, std::size_t{100}}) {
            SCOPED_TRACE(n);
            for (const auto& [x, y] : {std::pair{wide_vector(n, 61 + n), wide_vector(n, 62 + n)},
                                       std::pair{sparse_nonnegative_vector(n, 63 + n),
                                                 sparse_nonnegative_vector(n, 64 + n)}}) {
                for (const auto& arm : kernel_arms) {
                    const float got = md(arm.code, x, y);
                    const float want = arm.kernel(x.data(), y.data(), n);
                    // Two NaNs are treated as agreeing, since a bit comparison could differ on the
                    // NaN's sign or payload even when both arms fail the same way.
                    if (std::isnan(got) && std::isnan(want)) continue;
                    EXPECT_SAME_BITS(got, want) << "code " << arm.code;
                }
                const float e = SqeuclideanKernel::distance(x.data(), y.data(), n);
                EXPECT_SAME_BITS(md(0, x, y), std::sqrt(e));
                EXPECT_SAME_BITS(md(1, x, y), md(0, x, y));
                EXPECT_SAME_BITS(md(2, x, y), e);
                EXPECT_SAME_BITS(md(3, x, y), ManhattanKernel::distance(x.data(), y.data(), n));
                // The inner-product primitive is the AVX2 one only when both AVX2 and FMA are on;
                // codes 8 and 9 are both derived from this single value d.
                const float d = fma ? inner_product_avx2(x.data(), n, y.data(), n)
                                    : inner_product_scalar(x.data(), n, y.data(), n);
                EXPECT_SAME_BITS(md(8, x, y), -d);
                // Dot distance is 1 - d, but any d of zero or below gives exactly 1. For example,
                // d = -3 gives 1, not 4.
                EXPECT_SAME_BITS(md(9, x, y), d <= 0.0f ? 1.0f : 1.0f - d);
                EXPECT_SAME_BITS(md(7, x, y), fma ? cosine_avx2(x.data(), n, y.data(), n)
                                                  : cosine_portable(x.data(), n, y.data(), n));
            }
        }
    }
}

// The arms with an AVX2 form choose it at the call: codes 0 to 2 with AVX2 and FMA,
// code 3 with AVX2 alone. The data makes the two forms round differently.
TEST(MetricDistance, ArmsUseTheFormOfTheirFeatureLevel) {
    const std::size_t n = 1000;
    const auto x = wide_vector(n, 66);
    const auto y = wide_vector(n, 67);
    // The vector-form values are computed once with the machine's real features, before any
    // override. The 0.0f placeholders are never read when only the portable path runs.
    const float sq_avx2 = machine_has_avx2_fma() ? sqeuclidean_avx2(x.data(), n, y.data(), n) : 0.0f;
    const float sq_scalar = sqeuclidean_scalar(x.data(), n, y.data(), n);
    const float l1_avx2 = machine_has_avx2_fma() ? manhattan_avx2(x.data(), n, y.data(), n) : 0.0f;
    const float l1_scalar = manhattan_scalar(x.data(), n, y.data(), n);
    // Asserting that the two forms differ makes the later per-path checks meaningful; with equal
    // results a wrong dispatch would still pass.
    if (machine_has_avx2_fma()) {
        ASSERT_NE(bits(std::sqrt(sq_avx2)), bits(std::sqrt(sq_scalar)));
        ASSERT_NE(bits(l1_avx2), bits(l1_scalar));
    }
    for (Path path : runnable_paths()) {
        SCOPED_TRACE(path_name(path));
        FeatureOverride features(word_for(path));
        // Manhattan uses its vector form with AVX2 alone, whereas the squared-Euclidean arms also
        // need FMA.
        const bool avx2 = path != Path::Portable;
        const bool fma = path == Path::Avx2Fma;
        const float sq = fma ? sq_avx2 : sq_scalar;
        EXPECT_SAME_BITS(md(0, x, y), std::sqrt(sq));
        EXPECT_SAME_BITS(md(1, x, y), std::sqrt(sq));
        EXPECT_SAME_BITS(md(2, x, y), sq);
        EXPECT_SAME_BITS(md(3, x, y), avx2 ? l1_avx2 : l1_scalar);
    }
}

TEST(MetricDistance, ShortSecondVectorFailures) {
    const std::vector<float> x5 = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
    const std::vector<float> y3 = {1.0f, 2.0f, 3.0f};
    const std::vector<float> empty;
    for (Path path : runnable_paths()) {
        SCOPED_TRACE(path_name(path));
        FeatureOverride features(word_for(path));
        const bool fma = CpuFeatures::has_avx2_fma();
        const bool avx2 = CpuFeatures::has_avx2();
        // Inline arms test once, before reading anything: the index is the length of y.
        for (int code : {4, 5, 6, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20, 21, 22, 23, 24, 25}) {
            // The failure index is the length of y (3, or 0 when y is empty), which shows that the
            // check happens before any element is read.
            EXPECT_EQ(failure_text([&] { (void)md(code, x5, y3); }), oob(3, 3)) << code;
            EXPECT_EQ(failure_text([&] { (void)md(code, x5, empty); }), oob(0, 0)) << code;
        }
        // Primitive arms follow their primitive: 20 values against 10 fail in the second
        // eight-value block on the vector forms, at 10 on the portable ones.
        const std::vector<float> x20(20, 1.0f);
        const std::vector<float> y10(10, 1.0f);
        for (int code : {0, 1, 2, 7, 8, 9}) {
            // The vector forms read y in blocks of eight, so with y of length 10 the first bad
            // read reported is index 15, the end of the block 8..15. The portable forms stop at
            // index 10.
            EXPECT_EQ(failure_text([&] { (void)md(code, x20, y10); }), fma ? oob(10, 15) : oob(10, 10)) << code;
        }
        EXPECT_EQ(failure_text([&] { (void)md(3, x20, y10); }), avx2 ? oob(10, 15) : oob(10, 10));
        for (int code : {0, 1, 2, 3, 7, 8, 9}) {
            EXPECT_EQ(failure_text([&] { (void)md(code, x5, y3); }), oob(3, 3)) << code;
        }
        // russellrao reads y only where x is nonzero.
        EXPECT_EQ(failure_text([&] { (void)md(19, {1.0f, 0.0f, 0.0f, 2.0f, 0.0f}, {1.0f, 1.0f}); }), oob(2, 3));
        // A NaN in x compares unequal to zero, so y is read at index 3 and the read fails just as
        // it does for the value 2.0.
        EXPECT_EQ(failure_text([&] { (void)md(19, {1.0f, 0.0f, 0.0f, NaN}, {1.0f, 1.0f}); }), oob(2, 3));
        const std::vector<float> x_tail_zero = {1.0f, 0.0f, 0.0f, -0.0f};
        const std::vector<float> y2 = {1.0f, 1.0f};
        // Both 0.0 and -0.0 count as zero, so only y[0] is read. Three of the four positions are
        // not set in both vectors, giving 3/4.
        EXPECT_SAME_BITS(metric_distance(19, x_tail_zero.data(), 4, y2.data(), 2), 3.0f / 4.0f);
        // A longer y has its extra values ignored; an empty x never fails.
        EXPECT_SAME_BITS(metric_distance(2, x5.data() + 2, 2, x5.data(), 5), 8.0f);
        // With length 0 nothing is read, so a null second pointer is accepted and the result is 0.
        EXPECT_SAME_BITS(metric_distance(4, x5.data(), 0, nullptr, 0), 0.0f);
    }
}

TEST(MetricDistance, CodesOutsideTheTableAreRefused) {
    const std::vector<float> x = {1.0f};
    for (int code : {26, 27, 255}) {
        // Only requires that some failure is raised; the exact text for an unknown code is not
        // fixed here.
        EXPECT_NE(failure_text([&] { (void)md(code, x, x); }), "<no failure>") << code;
    }
}

}  // namespace
}  // namespace quelm
