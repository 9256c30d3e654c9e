// The 24 kernels: special cases and worked examples, symmetry, the four-row forms,
// and the corrections.
#include "distance/distance_kernels.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "distance/distance_test_support.hpp"

namespace quelm {
namespace {

using namespace distance_test;

using KernelFn = float (*)(const float*, const float*, std::size_t);

// Pairs a kernel's type name, as text, with its single-pair distance function, so that table rows
// can name kernels by string.
struct NamedKernel {
    std::string name;
    KernelFn fn;
};

std::vector<NamedKernel> all_kernels() {
    std::vector<NamedKernel> v;
// #K turns each kernel type into its name, so the strings in the case tables must match the type
// names exactly.
#define QUELM_TEST_NAMED_KERNEL(K) v.push_back({#K, &K::distance});
    QUELM_FOR_EACH_KERNEL(QUELM_TEST_NAMED_KERNEL)
#undef QUELM_TEST_NAMED_KERNEL
    return v;
}

// Linear search over all_kernels() by name. An unknown name records a test failure instead of
// stopping the loop.
KernelFn kernel_named(const std::string& name) {
    for (const auto& k : all_kernels())
        if (k.name == name) return k.fn;
    ADD_FAILURE() << "no kernel " << name;
    return nullptr;
}

// Quiet NaN input for the propagation cases. BIG is FLT_MAX, the value several kernels return for
// a distance with no finite value, such as a zero vector against a nonzero one.
const float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float BIG = FLT_MAX;

// Exact compares bits, Near uses a relative tolerance, and IsNaN accepts any NaN, since NaN
// payloads need not match.
enum class Match { Exact, Near, IsNaN };

// One row of the case table. x and y must have equal lengths, which the test asserts before
// calling.
struct KernelCase {
    const char* kernel;
    std::vector<float> x;
    std::vector<float> y;
    float expected;
    // Exact by default, so a case that rounds in a transcendental or a root must opt into Near.
    Match match = Match::Exact;
};

// Exact means the same bits (so -0.0 is told from +0.0); Near allows rounding in the
// last places of a transcendental or a root.
std::vector<KernelCase> kernel_cases() {
    // With empty inputs most kernels give 0. Those built on a dot of 0 follow their zero-dot
    // rules: FLT_MAX for dot_log and inner_product, 1 for cosine_direct. rogerstanimoto gives NaN.
    const std::vector<float> e;
    // For v against itself, a = 0.5² + 2² = 4.25, so dot_log gives -log2(4.25) and inner_product
    // gives 1/4.25. russellrao finds 2 of 4 positions nonzero in both, giving (4 - 2) / 4 = 0.5.
    const std::vector<float> v = {0.5f, 0.0f, 2.0f, 0.0f};  // a = 4.25, two zero positions
    // Two zero vectors give 0 for most angular kernels, FLT_MAX for dot_log and inner_product, and
    // 1 for cosine_direct and russellrao. One zero vector gives FLT_MAX for cosine_log and
    // true_angular, 0 for tsss, and 1 for hellinger and correlation.
    const std::vector<float> z3 = {0.0f, 0.0f, 0.0f};
    const std::vector<float> w3 = {1.0f, 2.0f, 4.0f};
    const std::vector<float> p = {1.0f, 0.0f};
    const std::vector<float> q = {0.0f, 1.0f};
    const std::vector<float> minus_p = {-1.0f, 0.0f};
    // With TT = TF = FT = FF = 1 and n = 4: Jaccard (TF + FT) / (TT + TF + FT) = 2/3, Dice 2 /
    // (2·TT + 2) = 2/4, Kulsinski (2 - 1 + 4) / (2 + 4) = 5/6, and Russellrao (4 - TT) / 4 = 3/4.
    // With R = 2·(TF + FT) = 4, Rogerstanimoto is 4/6 and Sokalsneath 4/5. Yule is 2·TF·FT /
    // (TT·FF + TF·FT) = 2/2.
    const std::vector<float> bx = {1.0f, 1.0f, 0.0f, 0.0f};  // against by: TT 1, TF 1, FT 1, FF 1
    const std::vector<float> by = {1.0f, 0.0f, 1.0f, 0.0f};
    // cosine_direct is 1 - clamp(dot), so a dot of 2 gives 0 and a dot of -3 gives 2. dot_log is
    // -log2(dot), so a dot of 2 gives -1. inner_product's 1/dot overflows to infinity for a
    // denormal dot, but a zero dot, even -0.0, gives FLT_MAX. canberra skips positions whose
    // denominator is 0 or NaN, so (0, 1, NaN) against (0, 3, 1) keeps only 2/4. braycurtis gives 0
    // when its |x + y| sum is 0.
    return {
        // Empty vectors.
        {"SqeuclideanKernel", e, e, 0.0f},
        {"ManhattanKernel", e, e, 0.0f},
        {"ChebyshevKernel", e, e, 0.0f},
        {"CanberraKernel", e, e, 0.0f},
        {"BraycurtisKernel", e, e, 0.0f},
        {"CosineLogKernel", e, e, 0.0f},
        {"DotLogKernel", e, e, BIG},
        {"CosineDirectKernel", e, e, 1.0f},
        {"InnerProductKernel", e, e, BIG},
        {"CorrelationKernel", e, e, 0.0f},
        {"TrueAngularKernel", e, e, 0.0f},
        {"TsssKernel", e, e, 0.0f},
        {"HammingKernel", e, e, 0.0f},
        {"JaccardKernel", e, e, 0.0f},
        {"DiceKernel", e, e, 0.0f},
        {"MatchingKernel", e, e, 0.0f},
        {"KulsinskiKernel", e, e, 0.0f},
        {"RogerstanimotoKernel", e, e, NaN, Match::IsNaN},
        {"RussellraoKernel", e, e, 0.0f},
        {"SokalsneathKernel", e, e, 0.0f},
        {"YuleKernel", e, e, 0.0f},
        {"HellingerKernel", e, e, 0.0f},
        {"JensenShannonKernel", e, e, 0.0f},
        {"SymmetricKlKernel", e, e, 0.0f},
        // Two equal nonzero vectors.
        {"SqeuclideanKernel", v, v, 0.0f},
        {"ManhattanKernel", v, v, 0.0f},
        {"ChebyshevKernel", v, v, 0.0f},
        {"CanberraKernel", v, v, 0.0f},
        {"BraycurtisKernel", v, v, 0.0f},
        {"CosineLogKernel", v, v, 0.0f, Match::Near},
        {"DotLogKernel", v, v, -std::log2(4.25f)},
        {"CosineDirectKernel", v, v, 0.0f},
        {"InnerProductKernel", v, v, 1.0f / 4.25f},
        {"CorrelationKernel", v, v, 0.0f, Match::Near},
        {"TrueAngularKernel", v, v, 0.0f},
        {"TsssKernel", v, v, 0.0f},
        {"HammingKernel", v, v, 0.0f},
        {"JaccardKernel", v, v, 0.0f},
        {"DiceKernel", v, v, 0.0f},
        {"MatchingKernel", v, v, 0.0f},
        {"KulsinskiKernel", v, v, 0.0f},
        {"RogerstanimotoKernel", v, v, 0.0f},
        {"RussellraoKernel", v, v, 0.5f},
        {"SokalsneathKernel", v, v, 0.0f},
        {"YuleKernel", v, v, 0.0f},
        {"HellingerKernel", v, v, 0.0f, Match::Near},
        {"JensenShannonKernel", v, v, 0.0f},
        {"SymmetricKlKernel", v, v, 0.0f},
        // Two zero vectors.
        {"CosineLogKernel", z3, z3, 0.0f},
        {"DotLogKernel", z3, z3, BIG},
        {"CosineDirectKernel", z3, z3, 1.0f},
        {"InnerProductKernel", z3, z3, BIG},
        {"CorrelationKernel", z3, z3, 0.0f},
        {"TrueAngularKernel", z3, z3, 0.0f},
        {"TsssKernel", z3, z3, 0.0f},
        {"RussellraoKernel", z3, z3, 1.0f},
        {"RogerstanimotoKernel", z3, z3, 0.0f},
        {"HellingerKernel", z3, z3, 0.0f},
        {"JensenShannonKernel", z3, z3, 0.0f},
        {"SymmetricKlKernel", z3, z3, 0.0f},
        // One zero vector.
        {"CosineLogKernel", z3, w3, BIG},
        {"TrueAngularKernel", w3, z3, BIG},
        {"TsssKernel", z3, w3, 0.0f},
        {"HellingerKernel", z3, w3, 1.0f},
        {"CorrelationKernel", z3, w3, 1.0f},
        // Opposite unit vectors.
        {"CosineLogKernel", p, minus_p, BIG},
        {"DotLogKernel", p, minus_p, BIG},
        {"TrueAngularKernel", p, minus_p, 1.0f},
        {"CosineDirectKernel", p, minus_p, 2.0f},
        // Dot products above 1 and below -1 are clamped; a dot of 1 gives -0.0 in dot_log.
        {"CosineDirectKernel", {2.0f, 0.0f}, p, 0.0f},
        {"CosineDirectKernel", {-3.0f, 0.0f}, p, 2.0f},
        {"DotLogKernel", p, p, -0.0f},
        {"DotLogKernel", {2.0f, 0.0f}, p, -1.0f},
        {"InnerProductKernel", {std::numeric_limits<float>::denorm_min()}, {1.0f},
         std::numeric_limits<float>::infinity()},
        {"InnerProductKernel", {-0.0f}, {1.0f}, BIG},
        // cosine_log is log2(sqrt(b·a) / d): (1, 0) against (1, 1) gives log2(sqrt 2).
        {"CosineLogKernel", p, {1.0f, 1.0f}, std::log2(std::sqrt(2.0f) / 1.0f)},
        // Worked examples of the angular kernels.
        {"TrueAngularKernel", p, {1.0f, 1.0f}, 0.25f, Match::Near},
        {"TrueAngularKernel", p, p, 0.0f},
        {"TrueAngularKernel", p, q, 0.5f},
        {"TsssKernel", p, q, 1.71881f, Match::Near},
        {"TsssKernel", p, {2.0f, 0.0f}, 0.12123f, Match::Near},
        {"CorrelationKernel", {1.0f, 1.0f, 1.0f}, w3, 1.0f},
        {"CorrelationKernel", {1.0f, 2.0f, 3.0f}, {3.0f, 2.0f, 1.0f}, 2.0f},
        {"JensenShannonKernel", p, q, 0.693145f, Match::Near},
        {"SymmetricKlKernel", p, q, 31.8848f, Match::Near},
        // Difference kernels.
        {"ChebyshevKernel", {NaN, 3.0f}, {0.0f, 1.0f}, 2.0f},
        {"ChebyshevKernel", {NaN, NaN}, {0.0f, 1.0f}, 0.0f},
        {"ChebyshevKernel", {-4.0f, 3.0f}, {1.0f, 1.0f}, 5.0f},
        {"CanberraKernel", {0.0f, 1.0f, NaN}, {0.0f, 3.0f, 1.0f}, 0.5f},
        {"BraycurtisKernel", {1.0f}, {-1.0f}, 0.0f},
        {"BraycurtisKernel", {1.0f, 2.0f}, {3.0f, 0.0f}, 4.0f / 6.0f},
        {"ManhattanKernel", {1.0f, -2.0f, 3.0f}, {0.0f, 2.0f, 3.5f}, 5.5f},
        {"SqeuclideanKernel", {0.0f, 0.0f}, {3.0f, 4.0f}, 25.0f},
        // Distributions.
        {"HellingerKernel", {-1.0f, 2.0f}, {1.0f, 1.0f}, 0.0f},
        {"HellingerKernel", {1.0f, 0.0f}, {0.0f, 1.0f}, 1.0f},
        // Count kernels: -0.0 is zero, NaN is nonzero; hamming compares raw values.
        {"DiceKernel", {-0.0f, NaN}, {0.0f, 0.0f}, 1.0f},
        {"HammingKernel", {-0.0f, NaN}, {0.0f, 0.0f}, 0.5f},
        {"HammingKernel", {NaN}, {NaN}, 1.0f},
        {"HammingKernel", {1.0f, 2.0f, 3.0f}, {1.0f, 0.0f, 3.0f}, 1.0f / 3.0f},
        {"MatchingKernel", {1.0f, 0.0f, NaN}, {0.0f, 0.0f, 5.0f}, 1.0f / 3.0f},
        {"JaccardKernel", bx, by, 2.0f / 3.0f},
        {"DiceKernel", bx, by, 2.0f / 4.0f},
        {"KulsinskiKernel", bx, by, 5.0f / 6.0f},
        {"RogerstanimotoKernel", bx, by, 4.0f / 6.0f},
        {"RussellraoKernel", bx, by, 3.0f / 4.0f},
        {"SokalsneathKernel", bx, by, 2.0f / 2.5f},
        {"YuleKernel", bx, by, 2.0f / 2.0f},
        {"YuleKernel", {1.0f, 1.0f, 0.0f, 1.0f, 0.0f}, {1.0f, 0.0f, 1.0f, 1.0f, 0.0f}, 2.0f / 3.0f},
        {"YuleKernel", {0.0f, 0.0f, 0.0f, 1.0f}, {1.0f, 1.0f, 1.0f, 1.0f}, 0.0f},  // TF = 0
        {"YuleKernel", {1.0f, 1.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 0.0f, 1.0f}, 0.0f},  // FT = 0
    };
}

// Every case runs on every runnable path under that path's feature word, so each expected value
// must hold for the portable and the vector forms alike, bit for bit unless marked Near.
TEST(DistanceKernels, SpecialCasesAndWorkedExamples) {
    for (Path path : runnable_paths()) {
        SCOPED_TRACE(path_name(path));
        // FeatureOverride holds the path's feature word for the rest of this iteration. The
        // kernels read the word at each call, so the override must stay alive while they run.
        FeatureOverride features(word_for(path));
        for (const KernelCase& c : kernel_cases()) {
            SCOPED_TRACE(std::string(c.kernel) + " n=" + std::to_string(c.x.size()));
            ASSERT_EQ(c.x.size(), c.y.size());
            const float got = kernel_named(c.kernel)(c.x.data(), c.y.data(), c.x.size());
            switch (c.match) {
                case Match::Exact:
                    EXPECT_SAME_BITS(got, c.expected) << got;
                    break;
                case Match::Near:
                    // The tolerance is 2e-5 relative, with an absolute floor of 2e-5:
                    // symmetric_kl's 31.8848 may be off by about 6.4e-4, and an expected 0 by
                    // 2e-5.
                    EXPECT_NEAR(got, c.expected, 2e-5f * std::max(1.0f, std::fabs(c.expected)));
                    break;
                case Match::IsNaN:
                    EXPECT_TRUE(std::isnan(got)) << got;
                    break;
            }
        }
    }
}

// NaN propagates unless a kernel states otherwise.
TEST(DistanceKernels, NanPropagation) {
    // One NaN sits in the middle. Every kernel in the list must return NaN, while the four checked
    // after it drop or absorb the NaN position.
    const std::vector<float> x = {1.0f, NaN, 2.0f};
    const std::vector<float> y = {1.0f, 1.0f, 3.0f};
    for (const char* name : {"SqeuclideanKernel", "ManhattanKernel", "CosineLogKernel", "DotLogKernel",
                             "CosineDirectKernel", "InnerProductKernel", "CorrelationKernel", "TrueAngularKernel",
                             "TsssKernel", "JensenShannonKernel", "SymmetricKlKernel"}) {
        EXPECT_TRUE(std::isnan(kernel_named(name)(x.data(), y.data(), 3))) << name;
    }
    // hellinger's NaN radicand and braycurtis's NaN denominator give 0; chebyshev and
    // canberra skip the position.
    EXPECT_SAME_BITS(kernel_named("HellingerKernel")(x.data(), y.data(), 3), 0.0f);
    // The |x + y| sum is NaN and fails the > 0 test, so braycurtis returns 0.
    EXPECT_SAME_BITS(kernel_named("BraycurtisKernel")(x.data(), y.data(), 3), 0.0f);
    // The differences are 0, NaN and 1; the NaN is skipped, leaving 1.
    EXPECT_SAME_BITS(kernel_named("ChebyshevKernel")(x.data(), y.data(), 3), 1.0f);
    // Position 0 adds 0 / 2, position 1 is skipped, and position 2 adds |2 - 3| / (3 + 2) = 1/5.
    EXPECT_SAME_BITS(kernel_named("CanberraKernel")(x.data(), y.data(), 3), 1.0f / 5.0f);
}

// true_angular is the angle over pi for every pair of non-zero vectors, whatever the
// lengths: 0 parallel, 1/6 at 30 degrees, 0.5 orthogonal, 1.0 opposite. It must grow
// with the angle through the obtuse range too. A zero vector has no angle: two of them
// are at 0, one against a non-zero vector at FLT_MAX.
TEST(DistanceKernels, TrueAngularIsTheNormalisedAngle) {
    struct AngleCase {
        const char* what;
        std::vector<float> x;
        std::vector<float> y;
        float expected;
        Match match;
    };
    // Sine and cosine of 30 degrees; the 120 and 150 degree rows reuse them with the signs
    // flipped.
    const float s30 = 0.5f;
    const float c30 = std::sqrt(3.0f) / 2.0f;
    const std::vector<AngleCase> cases = {
        {"0 degrees", {1.0f, 0.0f}, {1.0f, 0.0f}, 0.0f, Match::Exact},
        {"0 degrees, other length", {1.0f, 0.0f}, {3.0f, 0.0f}, 0.0f, Match::Exact},
        {"30 degrees", {1.0f, 0.0f}, {c30, s30}, 1.0f / 6.0f, Match::Near},
        {"90 degrees", {1.0f, 0.0f}, {0.0f, 1.0f}, 0.5f, Match::Exact},
        {"90 degrees, other length", {0.0f, 2.0f, 0.0f}, {5.0f, 0.0f, 0.0f}, 0.5f, Match::Exact},
        {"120 degrees", {1.0f, 0.0f}, {-0.5f, c30}, 2.0f / 3.0f, Match::Near},
        {"150 degrees", {1.0f, 0.0f}, {-c30, s30}, 5.0f / 6.0f, Match::Near},
        {"180 degrees", {1.0f, 0.0f}, {-1.0f, 0.0f}, 1.0f, Match::Exact},
        {"180 degrees, other length", {2.0f, 2.0f}, {-1.0f, -1.0f}, 1.0f, Match::Near},
        {"two zero vectors", {0.0f, 0.0f}, {0.0f, 0.0f}, 0.0f, Match::Exact},
        {"zero against non-zero", {0.0f, 0.0f}, {-1.0f, 0.0f}, BIG, Match::Exact},
        {"non-zero against zero", {0.0f, 1.0f}, {0.0f, 0.0f}, BIG, Match::Exact},
        {"NaN element", {NaN, 1.0f}, {-1.0f, 0.0f}, NaN, Match::IsNaN},
    };
    for (const AngleCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case also runs with its arguments swapped, so every expectation, including FLT_MAX
        // for a zero vector on either side, must hold in both orders.
        for (const bool swapped : {false, true}) {
            const std::vector<float>& x = swapped ? c.y : c.x;
            const std::vector<float>& y = swapped ? c.x : c.y;
            const float got = TrueAngularKernel::distance(x.data(), y.data(), x.size());
            switch (c.match) {
                case Match::Exact:
                    EXPECT_SAME_BITS(got, c.expected) << got;
                    break;
                case Match::Near:
                    EXPECT_NEAR(got, c.expected, 1e-6f) << got;
                    break;
                case Match::IsNaN:
                    EXPECT_TRUE(std::isnan(got)) << got;
                    break;
            }
        }
    }
    // Strictly growing over the whole half turn, one degree at a time.
    const float x[2] = {1.0f, 0.0f};
    // Starts below 0 so that the 0-degree result, exactly 0, passes the first strictly-greater
    // check.
    float previous = -1.0f;
    for (int degrees = 0; degrees <= 180; ++degrees) {
        // The angle is computed in double, then rounded to float coordinates. That rounding,
        // together with acos's sensitivity near ±1, is why the per-degree tolerance is 2e-4 rather
        // than the 1e-6 used above.
        const double rad = degrees * 3.14159265358979 / 180.0;
        const float y[2] = {static_cast<float>(std::cos(rad)), static_cast<float>(std::sin(rad))};
        const float d = TrueAngularKernel::distance(x, y, 2);
        EXPECT_GT(d, previous) << degrees;
        EXPECT_NEAR(d, static_cast<float>(degrees) / 180.0f, 2e-4f) << degrees;
        previous = d;
    }
}

// chebyshev keeps several running maxima; the result must be the plain sequential one,
// NaN differences skipped, at every length and NaN placement.
TEST(DistanceKernels, ChebyshevEqualsSequentialMaximum) {
    // Seeds depend on n, so each length gets its own data.
    for (std::size_t n : TEST_LENGTHS) {
        auto x = wide_vector(n, 71 + n);
        const auto y = wide_vector(n, 72 + n);
        // NaN goes at every third position from 0, then infinity at n - 2, overwriting a NaN if
        // one is there, so the reference meets both skipped and infinite differences.
        for (std::size_t i = 0; i < n; i += 3) x[i] = NaN;
        if (n > 2) x[n - 2] = std::numeric_limits<float>::infinity();
        // The reference starts at 0 and keeps a difference only when d > m. That test is false for
        // NaN, so NaN positions are skipped.
        float m = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            const float d = std::fabs(x[i] - y[i]);
            if (d > m) m = d;
        }
        EXPECT_SAME_BITS(ChebyshevKernel::distance(x.data(), y.data(), n), m) << n;
        // A second input with no NaN or infinity checks the plain maxima.
        const auto z = wide_vector(n, 73 + n);
        float m2 = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            const float d = std::fabs(z[i] - y[i]);
            if (d > m2) m2 = d;
        }
        EXPECT_SAME_BITS(ChebyshevKernel::distance(z.data(), y.data(), n), m2) << n;
    }
}

// Every kernel gives the identical value for (x, y) and (y, x), on every path.
TEST(DistanceKernels, SymmetricBitForBit) {
    for (Path path : runnable_paths()) {
        SCOPED_TRACE(path_name(path));
        FeatureOverride features(word_for(path));
        // Short and longer lengths, none a multiple of 8.
        for (std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{33}, std::size_t{100}}) {
            // Signed wide-range data, sparse nonnegative data for the count and distribution
            // kernels, and one pair mixing the two.
            const std::vector<std::pair<std::vector<float>, std::vector<float>>> pairs = {
                {wide_vector(n, 21 + n), wide_vector(n, 22 + n)},
                {sparse_nonnegative_vector(n, 23 + n), sparse_nonnegative_vector(n, 24 + n)},
                {wide_vector(n, 25 + n), sparse_nonnegative_vector(n, 26 + n)},
            };
            for (const auto& [x, y] : pairs) {
                for (const auto& k : all_kernels()) {
                    const float xy = k.fn(x.data(), y.data(), n);
                    const float yx = k.fn(y.data(), x.data(), n);
                    // Two NaNs count as equal here, since their bit patterns may differ.
                    if (std::isnan(xy) && std::isnan(yx)) continue;
                    EXPECT_SAME_BITS(xy, yx) << k.name << " n=" << n;
                }
            }
        }
    }
}

// Each kernel chooses its form at the call from the feature word: sqeuclidean, dot_log
// and cosine_direct need AVX2 and FMA, manhattan AVX2 alone, inner_product is always
// portable. The data is chosen so that the forms round differently, which the test
// checks first, so a kernel on the wrong form cannot pass.
TEST(DistanceKernels, EachKernelUsesTheFormOfItsFeatureLevel) {
    const std::size_t n = 1000;
    const auto x = wide_vector(n, 81);
    const auto y = wide_vector(n, 82);
    auto y_small = y;
    // e = ilogb(dot) + 2, so scaling y by 2^-e brings |dot| below 2^(ilogb+1) / 2^(ilogb+2) = 0.5.
    // Power-of-two scaling is exact barring underflow, so the last-bit difference between the
    // forms survives.
    const int e = std::ilogb(dot_scalar(x.data(), n, y.data(), n)) + 2;
    for (float& v : y_small) v = std::ldexp(v, -e);
    // Precondition for the cosine_direct check: a dot inside (-1, 1) is never clamped.
    ASSERT_LT(std::fabs(dot_scalar(x.data(), n, y_small.data(), n)), 1.0f);
    auto x_small = x;
    // Scaling x by 2^-ex, with ex = ilogb(x·x), puts dot(x, x_small) in [1, 2).
    const int ex = std::ilogb(dot_scalar(x.data(), n, x.data(), n));
    for (float& v : x_small) v = std::ldexp(v, -ex);
    // On a machine with AVX2 and FMA, this first proves that the data tells each pair of forms
    // apart. Without it, a kernel on the wrong form could still match.
    if (machine_has_avx2_fma()) {
        ASSERT_NE(bits(dot_avx2(x.data(), n, y_small.data(), n)), bits(dot_scalar(x.data(), n, y_small.data(), n)));
        ASSERT_NE(bits(sqeuclidean_avx2(x.data(), n, y.data(), n)), bits(sqeuclidean_scalar(x.data(), n, y.data(), n)));
        ASSERT_NE(bits(manhattan_avx2(x.data(), n, y.data(), n)), bits(manhattan_scalar(x.data(), n, y.data(), n)));
        ASSERT_NE(bits(log_dot_avx2(x.data(), n, x_small.data(), n)),
                  bits(log_dot_value(dot_scalar(x.data(), n, x_small.data(), n))));
    }
    for (Path path : runnable_paths()) {
        SCOPED_TRACE(path_name(path));
        FeatureOverride features(word_for(path));
        // Any path but Portable allows AVX2, and only Avx2Fma also allows FMA; this mirrors the
        // form each kernel may take.
        const bool avx2 = path != Path::Portable;
        const bool fma = path == Path::Avx2Fma;
        // The dot form that the dot-based kernels must use on this path.
        const auto dot = [&](const std::vector<float>& a, const std::vector<float>& b) {
            return fma ? dot_avx2(a.data(), n, b.data(), n) : dot_scalar(a.data(), n, b.data(), n);
        };
        EXPECT_SAME_BITS(SqeuclideanKernel::distance(x.data(), y.data(), n),
                         fma ? sqeuclidean_avx2(x.data(), n, y.data(), n) : sqeuclidean_scalar(x.data(), n, y.data(), n));
        EXPECT_SAME_BITS(ManhattanKernel::distance(x.data(), y.data(), n),
                         avx2 ? manhattan_avx2(x.data(), n, y.data(), n) : manhattan_scalar(x.data(), n, y.data(), n));
        // x against a scaled copy of itself: a positive dot in [1, 2), where the
        // logarithm keeps the last-bit difference of the two dot forms.
        EXPECT_SAME_BITS(DotLogKernel::distance(x.data(), x_small.data(), n), -std::log2(dot(x, x_small)));
        // y scaled by a power of two so that the dot lies inside [-1, 1] and no clamp hides it.
        EXPECT_SAME_BITS(CosineDirectKernel::distance(x.data(), y_small.data(), n), 1.0f - dot(x, y_small));
        // inner_product must match the scalar dot on every path.
        EXPECT_SAME_BITS(InnerProductKernel::distance(x.data(), x.data(), n),
                         1.0f / dot_scalar(x.data(), n, x.data(), n));
    }
}

// The kernels that sum inline use one f32 accumulator per sum in index order, means by
// division, and the operation orders below, written out plainly. Values of wide range
// make any regrouping or vectorization of a sum show in the last bits.
TEST(DistanceKernels, InlineSumsFollowTheSequentialOrder) {
    // Reference kernels written as straight loops; each must match its real kernel bit for bit.
    const auto canberra = [](const float* x, const float* y, std::size_t n) {
        float s = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            const float den = std::fabs(y[i]) + std::fabs(x[i]);
            // A denominator of 0 or NaN fails den > 0, so that position adds nothing.
            if (den > 0.0f) s += std::fabs(x[i] - y[i]) / den;
        }
        return s;
    };
    const auto braycurtis = [](const float* x, const float* y, std::size_t n) {
        float p = 0.0f, q = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            p += std::fabs(x[i] - y[i]);
            q += std::fabs(x[i] + y[i]);
        }
        // Returns 0 when the |x + y| sum is 0 or NaN.
        return q > 0.0f ? p / q : 0.0f;
    };
    // One pass with three accumulators in index order: a = x·x, d = x·y, b = y·y.
    const auto sums = [](const float* x, const float* y, std::size_t n, float& a, float& d, float& b) {
        a = d = b = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            a += x[i] * x[i];
            d += x[i] * y[i];
            b += y[i] * y[i];
        }
    };
    const auto cosine_log = [&](const float* x, const float* y, std::size_t n) {
        float a, d, b;
        sums(x, y, n, a, d, b);
        if (a == 0.0f && b == 0.0f) return 0.0f;
        // One zero vector, or a dot of 0 or below, has no logarithm, so the result is FLT_MAX.
        if (a == 0.0f || b == 0.0f || d <= 0.0f) return BIG;
        return std::log2(std::sqrt(b * a) / d);
    };
    const auto true_angular = [&](const float* x, const float* y, std::size_t n) {
        float a, d, b;
        sums(x, y, n, a, d, b);
        if (a == 0.0f && b == 0.0f) return 0.0f;
        if (a == 0.0f || b == 0.0f) return BIG;
        // Clamped to [-1, 1] so that rounding past ±1 cannot give acos a NaN. For example, (1, 0)
        // against (1, 1) gives t = 1/√2, and acos(t)/π = 0.25.
        const float t = std::min(std::max(d / std::sqrt(b * a), -1.0f), 1.0f);
        // 3.14159274f is the float nearest π.
        return std::acos(t) / 3.14159274f;
    };
    const auto correlation = [](const float* x, const float* y, std::size_t n) {
        // n = 0 returns 0 instead of taking means over no elements.
        if (n == 0) return 0.0f;
        float sx = 0.0f, sy = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            sx += x[i];
            sy += y[i];
        }
        const float mx = sx / static_cast<float>(n);
        const float my = sy / static_cast<float>(n);
        float c = 0.0f, sxx = 0.0f, syy = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            c += (x[i] - mx) * (y[i] - my);
            sxx += (x[i] - mx) * (x[i] - mx);
            syy += (y[i] - my) * (y[i] - my);
        }
        // Both inputs constant gives 0. For (1, 1, 1) against w3, sxx = 0 and c = 0, so the next
        // line returns 1.
        if (sxx == 0.0f && syy == 0.0f) return 0.0f;
        if (c == 0.0f) return 1.0f;
        // For (1, 2, 3) against (3, 2, 1), the means are 2, c = -2 and sxx = syy = 2, so the
        // result is 1 - (-2)/2 = 2.
        return 1.0f - c / std::sqrt(sxx * syy);
    };
    const auto tsss = [&](const float* x, const float* y, std::size_t n) {
        float a, d, b, e = 0.0f;
        sums(x, y, n, a, d, b);
        for (std::size_t i = 0; i < n; ++i) e += (x[i] - y[i]) * (x[i] - y[i]);
        const float nx = std::sqrt(a), ny = std::sqrt(b), p = ny * nx;
        // A near-zero norm product returns 0, which is how tsss gives 0 for a zero vector.
        if (p < 1e-12f) return 0.0f;
        // For p against q, d = 0, so theta = π/2 + 0.17453292 ≈ 1.74533. Then s = √2, s²·theta ≈
        // 3.49066, and sin(theta)·1·0.5 ≈ 0.49240, giving a product of about 1.71881.
        const float theta = std::acos(std::min(std::max(d / p, -1.0f), 1.0f)) + 0.17453292f;
        float s = std::sqrt(e) + std::fabs(nx - ny);
        s = (s * s) * theta;
        return ((std::sin(theta) * p) * 0.5f) * s;
    };
    const auto hellinger = [](const float* x, const float* y, std::size_t n) {
        float sx = 0.0f, r = 0.0f, sy = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            sx += x[i];
            r += std::sqrt(x[i] * y[i]);
            sy += y[i];
        }
        // Both sums 0 gives 0, and exactly one gives 1, as for z3 against w3.
        if (sx == 0.0f && sy == 0.0f) return 0.0f;
        if (sx == 0.0f || sy == 0.0f) return 1.0f;
        const float u = 1.0f - r / std::sqrt(sy * sx);
        // A negative or NaN u, from rounding or from a negative element's NaN square root, gives 0
        // instead of NaN.
        return u > 0.0f ? std::sqrt(u) : 0.0f;
    };
    const auto divergence = [](const float* x, const float* y, std::size_t n, bool jensen_shannon) {
        if (n == 0) return 0.0f;
        float sx = 0.0f, sy = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            sx += x[i];
            sy += y[i];
        }
        // Every element gets 2^-23 added. w = n · 2^-23, so dividing by w + sum makes each
        // smoothed vector sum to 1.
        const float smoothing = 0x1p-23f;
        const float w = static_cast<float>(n) * smoothing;
        float s = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            const float p = (x[i] + smoothing) / (w + sx);
            const float q = (y[i] + smoothing) / (w + sy);
            // For (1, 0) against (0, 1), each side becomes about 1 and 2^-23. Jensen–Shannon adds
            // about 0.5·ln 2 per position, about 0.693145 in all; symmetric KL adds about ln(2^23)
            // per position, about 31.8848 in all.
            const float m = (q + p) * 0.5f;
            s += jensen_shannon ? (q * std::log(q / m) + p * std::log(p / m)) * 0.5f
                                : q * std::log(q / p) + p * std::log(p / q);
        }
        return s;
    };
    using Reference = std::function<float(const float*, const float*, std::size_t)>;
    // Pairs each kernel with its reference; failure messages report the kernel by its index in
    // this order.
    const std::vector<std::pair<KernelFn, Reference>> kernels = {
        {&CanberraKernel::distance, canberra},
        {&BraycurtisKernel::distance, braycurtis},
        {&CosineLogKernel::distance, cosine_log},
        {&TrueAngularKernel::distance, true_angular},
        {&CorrelationKernel::distance, correlation},
        {&TsssKernel::distance, tsss},
        {&HellingerKernel::distance, hellinger},
        {&JensenShannonKernel::distance, [&](const float* x, const float* y, std::size_t n) {
             return divergence(x, y, n, true);
         }},
        {&SymmetricKlKernel::distance, [&](const float* x, const float* y, std::size_t n) {
             return divergence(x, y, n, false);
         }},
    };
    for (std::size_t n : TEST_LENGTHS) {
        // Mixed signs; x against a near copy of itself for a positive dot; and
        // nonnegative values of wide range for the distribution kernels.
        auto x = wide_vector(n, 91 + n);
        auto y = wide_vector(n, 92 + n);
        auto near_x = x;
        // Every even position is scaled by 1.5, so x · near_x is a weighted sum of squares and the
        // logarithmic and angular kernels see a positive dot.
        for (std::size_t i = 0; i < n; i += 2) near_x[i] = x[i] * 1.5f;
        auto px = wide_vector(n, 93 + n);
        auto py = wide_vector(n, 94 + n);
        for (std::size_t i = 0; i < n; ++i) {
            px[i] = std::fabs(px[i]);
            // Nonnegative values, with py zero at every fifth position so that zero terms reach
            // the distribution kernels.
            py[i] = (i % 5 == 0) ? 0.0f : std::fabs(py[i]);
        }
        for (const auto& [a, b] : {std::pair{&x, &y}, std::pair{&x, &near_x}, std::pair{&px, &py}}) {
            for (std::size_t k = 0; k < kernels.size(); ++k) {
                const float got = kernels[k].first(a->data(), b->data(), n);
                const float want = kernels[k].second(a->data(), b->data(), n);
                // Two NaNs count as a match.
                if (std::isnan(got) && std::isnan(want)) continue;
                EXPECT_SAME_BITS(got, want) << "kernel " << k << " n=" << n;
            }
        }
    }
}

// For each of the four rows, the four-row call must give the same bits as a single call with that
// row.
template <class K>
void expect_batch_equals_singles(std::size_t n) {
    const auto q = wide_vector(n, 31 + n);
    std::vector<std::vector<float>> r;
    for (std::uint32_t k = 0; k < 4; ++k) r.push_back(wide_vector(n, 40 + 3 * k + n));
    // Row 3 is the query itself, so q·q > 0 gives dot_log a finite logarithm whenever n > 0.
    r[3] = q;  // a positive dot for the logarithmic kernel
    float out[DISTANCE_BATCH_SIZE];
    K::distance4(q.data(), r[0].data(), r[1].data(), r[2].data(), r[3].data(), n, out);
    for (std::size_t k = 0; k < DISTANCE_BATCH_SIZE; ++k) {
        EXPECT_SAME_BITS(out[k], K::distance(q.data(), r[k].data(), n)) << "row " << k << " n=" << n;
    }
}

TEST(DistanceKernels, FourRowFormsEqualSingleCalls) {
    // Counts the kernels that declare HAS_BATCH4. Exactly three must do so, and they must be the
    // three named on the next line.
    int batched = 0;
#define QUELM_TEST_COUNT_BATCHED(K) batched += K::HAS_BATCH4 ? 1 : 0;
    QUELM_FOR_EACH_KERNEL(QUELM_TEST_COUNT_BATCHED)
#undef QUELM_TEST_COUNT_BATCHED
    EXPECT_EQ(batched, 3);
    EXPECT_TRUE(SqeuclideanKernel::HAS_BATCH4 && DotLogKernel::HAS_BATCH4 && CosineDirectKernel::HAS_BATCH4);
    // Each path and length compares the batch and single forms under the same feature word.
    for (Path path : runnable_paths()) {
        SCOPED_TRACE(path_name(path));
        FeatureOverride features(word_for(path));
        for (std::size_t n : TEST_LENGTHS) {
            expect_batch_equals_singles<SqeuclideanKernel>(n);
            expect_batch_equals_singles<DotLogKernel>(n);
            expect_batch_equals_singles<CosineDirectKernel>(n);
        }
    }
}

TEST(DistanceCorrections, Values) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        DistanceCorrection correction;
        float in;
        float out;
    };
    // LogSimilarity fits 1 - 2^-in, mapping dot_log's -log2(dot) back to 1 - dot: 0 → 0, 1 → 0.5,
    // -1 → -1, FLT_MAX → 1. ReciprocalDot maps inner_product's 1/dot to -dot: 2 → -0.5 and 0.25 →
    // -4, while FLT_MAX and infinity both give +0.0. Sqrt undoes a squared distance: 25 → 5.
    const Case cases[] = {
        {DistanceCorrection::None, 7.5f, 7.5f},
        {DistanceCorrection::None, BIG, BIG},
        {DistanceCorrection::Sqrt, 25.0f, 5.0f},
        {DistanceCorrection::Sqrt, 0.0f, 0.0f},
        {DistanceCorrection::LogSimilarity, 0.0f, 0.0f},
        {DistanceCorrection::LogSimilarity, BIG, 1.0f},
        {DistanceCorrection::LogSimilarity, 1.0f, 0.5f},
        {DistanceCorrection::LogSimilarity, -1.0f, -1.0f},  // dot of 2 on unnormalised data
        {DistanceCorrection::ReciprocalDot, BIG, 0.0f},
        {DistanceCorrection::ReciprocalDot, inf, 0.0f},
        {DistanceCorrection::ReciprocalDot, 2.0f, -0.5f},
        {DistanceCorrection::ReciprocalDot, 0.25f, -4.0f},
    };
    for (const Case& c : cases) {
        EXPECT_SAME_BITS(apply_correction(c.correction, c.in), c.out)
            << static_cast<int>(c.correction) << " " << c.in;
    }
    EXPECT_SAME_BITS(correct_sqrt(16.0f), 4.0f);
    EXPECT_SAME_BITS(correct_log_similarity(BIG), 1.0f);
    EXPECT_SAME_BITS(correct_reciprocal_dot(BIG), 0.0f);
    EXPECT_TRUE(std::isnan(correct_reciprocal_dot(NaN)));
    // A negative distance, which comes from a dot above 1, stays negative after the correction.
    EXPECT_TRUE(correct_log_similarity(-0.5f) < 0.0f);

    // Through the kernels: dot of 2 reports -1.0, an inner product of 2 reports -2.
    const std::vector<float> x = {2.0f, 0.0f};
    // Here x·y = 2: dot_log gives -1, corrected to 1 - 2 = -1, and inner_product gives 0.5,
    // corrected to -2.
    const std::vector<float> y = {1.0f, 0.0f};
    EXPECT_SAME_BITS(correct_log_similarity(DotLogKernel::distance(x.data(), y.data(), 2)), -1.0f);
    EXPECT_SAME_BITS(correct_reciprocal_dot(InnerProductKernel::distance(x.data(), y.data(), 2)), -2.0f);
    const std::vector<float> opposite = {-1.0f, 0.0f};
    // y against its opposite: cosine_log returns FLT_MAX, which the correction turns into 1.
    EXPECT_SAME_BITS(correct_log_similarity(CosineLogKernel::distance(y.data(), opposite.data(), 2)), 1.0f);
}

}  // namespace
}  // namespace quelm
