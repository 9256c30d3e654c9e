// The primitives against plain references written from their summation orders, bit
// for bit, on every feature level this machine can run.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "distance/alternatives.hpp"
#include "distance/cosine.hpp"
#include "distance/distance_test_support.hpp"
#include "distance/euclidean.hpp"
#include "distance/inner_product.hpp"
#include "distance/minkowski.hpp"
#include "distance/quantized.hpp"

namespace quelm {
namespace {

using namespace distance_test;

const float NaN = std::numeric_limits<float>::quiet_NaN();

enum class Term { Product, SquaredDifference, AbsoluteDifference };

// Returns one term of the chosen kind as a single float; the four-term reference uses it for every
// term, and the lane references use it only for their tails.
float term(Term kind, float x, float y) {
    switch (kind) {
        case Term::Product:
            return x * y;
        case Term::SquaredDifference: {
            const float d = x - y;
            return d * d;
        }
        case Term::AbsoluteDifference:
            return std::fabs(x - y);
    }
    // Every enumerator returns inside the switch, so this line is reached only by a value outside
    // the enum.
    return 0.0f;
}

// Groups of four summed left to right, each group added to one accumulator, then the
// remaining terms one by one.
float reference_four_term(Term kind, const std::vector<float>& x, const std::vector<float>& y) {
    const std::size_t n = x.size();
    float acc = 0.0f;
    std::size_t i = 0;
    // Written as i + 4 <= n rather than i <= n - 4 so that for n below 4 the unsigned subtraction
    // cannot wrap and the loop simply runs no groups.
    for (; i + 4 <= n; i += 4) {
        // Each group is summed left to right on its own before it touches acc. For n = 5 that
        // gives (0 + (((t0 + t1) + t2) + t3)) + t4, the shape checked bit for bit in
        // SpecialValues.
        float group = term(kind, x[i], y[i]);
        group = group + term(kind, x[i + 1], y[i + 1]);
        group = group + term(kind, x[i + 2], y[i + 2]);
        group = group + term(kind, x[i + 3], y[i + 3]);
        acc = acc + group;
    }
    // Tail of 0 to 3 terms, each added straight to acc rather than grouped.
    for (; i < n; ++i) acc = acc + term(kind, x[i], y[i]);
    return acc;
}

// Lane l is paired with lane l + 4 first, then the pairs are combined in a fixed tree. Float
// addition is not associative, so any other pairing can change the last bit of the result.
float fold_eight(const float lane[8]) {
    return ((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7]));
}

// Eight lane accumulators over whole blocks (fused for products and squares, plain
// additions for absolute differences), folded, then a tail of rounded terms.
float reference_eight_lane(Term kind, const std::vector<float>& x, const std::vector<float>& y) {
    const std::size_t n = x.size();
    // Zero-initialised, so for n below 8 the fold gives +0 and the result is just the sequential
    // tail.
    float lane[8] = {};
    // Only whole blocks of eight go into the lanes: n = 20 gives 2 blocks over indices 0..15 and a
    // tail of 4 over 16..19.
    const std::size_t blocks = n / 8;
    for (std::size_t b = 0; b < blocks; ++b) {
        for (std::size_t l = 0; l < 8; ++l) {
            const std::size_t i = 8 * b + l;
            switch (kind) {
                case Term::Product:
                    // fmaf rounds once per step, unlike term(), which rounds the product before
                    // the add. The two orders therefore differ in low bits, and the tail below
                    // deliberately uses term().
                    lane[l] = std::fmaf(x[i], y[i], lane[l]);
                    break;
                case Term::SquaredDifference: {
                    const float d = x[i] - y[i];
                    lane[l] = std::fmaf(d, d, lane[l]);
                    break;
                }
                case Term::AbsoluteDifference:
                    // Absolute differences have no fused form, so each lane adds an already
                    // rounded fabs.
                    lane[l] = lane[l] + std::fabs(x[i] - y[i]);
                    break;
            }
        }
    }
    float r = fold_eight(lane);
    // The tail goes into the folded scalar, not back into the lanes.
    for (std::size_t i = 8 * blocks; i < n; ++i) r = r + term(kind, x[i], y[i]);
    return r;
}

// Four accumulators of eight lanes over 32 values per step, combined per lane, folded
// in the pairing (0+4),(2+6),(1+5),(3+7), then up to 31 rounded products.
float reference_four_accumulator_dot(const std::vector<float>& x, const std::vector<float>& y) {
    const std::size_t n = x.size();
    // Each step consumes 32 values: n = 70 gives 2 steps over 0..63 and a 6-value tail.
    const std::size_t steps = n / 32;
    float s[8] = {};
    // With fewer than 32 values the accumulators are skipped, s stays zero, the fold yields +0,
    // and the result is a plain sequential sum of rounded products.
    if (steps > 0) {
        float a[4][8] = {};
        for (std::size_t st = 0; st < steps; ++st)
            for (std::size_t k = 0; k < 4; ++k)
                for (std::size_t l = 0; l < 8; ++l) {
                    // In each step, accumulator k takes the k-th run of eight values and lane l
                    // the l-th value in that run.
                    const std::size_t i = 32 * st + 8 * k + l;
                    a[k][l] = std::fmaf(x[i], y[i], a[k][l]);
                }
        // The four accumulators are merged lane by lane as (a0 + a1) + (a2 + a3) before any
        // cross-lane fold.
        for (std::size_t l = 0; l < 8; ++l) s[l] = (a[0][l] + a[1][l]) + (a[2][l] + a[3][l]);
    }
    // This fold pairs (0+4) with (2+6) and (1+5) with (3+7), a different tree from fold_eight. The
    // two reference dots are therefore not interchangeable.
    float r = ((s[0] + s[4]) + (s[2] + s[6])) + ((s[1] + s[5]) + (s[3] + s[7]));
    for (std::size_t i = 32 * steps; i < n; ++i) r = r + x[i] * y[i];
    return r;
}

// Zero, -0.0 and negatives all satisfy s <= 0 and give FLT_MAX. NaN fails the comparison and comes
// out as NaN. For s = 1 the result is -0.0, and for s = 2 it is -1.
float reference_log_rule(float s) { return s <= 0.0f ? FLT_MAX : -std::log2(s); }

// Worked case: v = (3,4) against -v gives d = -25, a = b = 25, norm = 25, c = -1, result 2. A zero
// vector makes norm 0, below 1e-12, so the result is 1. A NaN input makes every comparison false,
// so NaN reaches the result.
float reference_cosine_rule(float d, float a, float b) {
    // The operands are multiplied as b * a; the kernels are expected to match this order.
    const float norm = std::sqrt(b * a);
    if (norm < 1e-12f) return 1.0f;
    float c = d / norm;
    if (c < -1.0f) c = -1.0f;
    // Values above 1 are mapped to 0 rather than clamped, so rounding cannot yield a small
    // negative distance.
    return c > 1.0f ? 0.0f : 1.0f - c;
}

// One pass with three sequential accumulators, each adding a rounded product in index order. There
// is no grouping by four here, unlike reference_four_term.
float reference_cosine_portable(const std::vector<float>& x, const std::vector<float>& y) {
    float d = 0.0f, a = 0.0f, b = 0.0f;
    for (std::size_t i = 0; i < x.size(); ++i) {
        d = d + x[i] * y[i];
        a = a + x[i] * x[i];
        b = b + y[i] * y[i];
    }
    return reference_cosine_rule(d, a, b);
}

// The eight-lane cosine is three separate eight-lane fused dots fed into the same rule as the
// portable form.
float reference_cosine_eight_lane(const std::vector<float>& x, const std::vector<float>& y) {
    return reference_cosine_rule(reference_eight_lane(Term::Product, x, y), reference_eight_lane(Term::Product, x, x),
                                 reference_eight_lane(Term::Product, y, y));
}

// Decodes each code through the table first and then reuses the eight-lane squared difference. The
// table kernel must therefore match decode-then-distance exactly. A uint8 code can only index
// entries 0..255.
float reference_u8_table(const std::vector<float>& q, const std::vector<std::uint8_t>& codes,
                         const std::vector<float>& table) {
    std::vector<float> decoded(q.size());
    for (std::size_t i = 0; i < q.size(); ++i) decoded[i] = table[codes[i]];
    return reference_eight_lane(Term::SquaredDifference, q, decoded);
}

// Widened to int64 so the reference itself cannot overflow; each product is at most (-128) *
// (-128) = 16384.
std::int64_t reference_dot_i8(const std::vector<std::int8_t>& a, const std::vector<std::int8_t>& b) {
    std::int64_t s = 0;
    for (std::size_t i = 0; i < a.size(); ++i) s += std::int64_t{a[i]} * std::int64_t{b[i]};
    return s;
}

// The fixed seed makes equal seeds give equal vectors, which the portable test relies on when it
// regenerates the same inputs for both sides.
std::vector<std::int8_t> random_i8(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<std::int8_t> v(n);
    // gen() % 256 lies in 0..255, so subtracting 128 covers every int8 value from -128 to 127.
    for (auto& c : v) c = static_cast<std::int8_t>(static_cast<int>(gen() % 256) - 128);
    return v;
}

TEST(VectorPrimitives, PortableFormsFollowTheFourTermOrder) {
    for (std::size_t n : TEST_LENGTHS) {
        SCOPED_TRACE(n);
        // Seeds depend on n, so each length gets different data.
        const auto x = wide_vector(n, 1 + n);
        const auto y = wide_vector(n, 1000 + n);
        EXPECT_SAME_BITS(dot_scalar(x.data(), n, y.data(), n), reference_four_term(Term::Product, x, y));
        EXPECT_SAME_BITS(inner_product_scalar(x.data(), n, y.data(), n), reference_four_term(Term::Product, x, y));
        EXPECT_SAME_BITS(sqeuclidean_scalar(x.data(), n, y.data(), n),
                         reference_four_term(Term::SquaredDifference, x, y));
        EXPECT_SAME_BITS(manhattan_scalar(x.data(), n, y.data(), n),
                         reference_four_term(Term::AbsoluteDifference, x, y));
        const float s = reference_four_term(Term::Product, x, y);
        // The expected value is the reciprocal of the four-term dot, with FLT_MAX for a
        // nonpositive dot.
        EXPECT_SAME_BITS(alternative_inner_product(x.data(), n, y.data(), n), s <= 0.0f ? FLT_MAX : 1.0f / s);
        EXPECT_SAME_BITS(cosine_portable(x.data(), n, y.data(), n), reference_cosine_portable(x, y));
        EXPECT_EQ(dot_i8_scalar(random_i8(n, 7).data(), n, random_i8(n, 8).data(), n),
                  reference_dot_i8(random_i8(n, 7), random_i8(n, 8)));
    }
}

TEST(VectorPrimitives, Avx2FormsFollowTheirLaneOrders) {
    if (!machine_has_avx2_fma()) GTEST_SKIP() << "no AVX2 and FMA on this processor";
    // 256 entries, so every possible code byte has a table value.
    std::vector<float> table = wide_vector(256, 99);
    for (std::size_t n : TEST_LENGTHS) {
        SCOPED_TRACE(n);
        const auto x = wide_vector(n, 1 + n);
        const auto y = wide_vector(n, 1000 + n);
        EXPECT_SAME_BITS(sqeuclidean_avx2(x.data(), n, y.data(), n),
                         reference_eight_lane(Term::SquaredDifference, x, y));
        // inner_product_avx2 follows the eight-lane order while dot_avx2 follows the
        // four-accumulator order, even though both compute a dot product.
        EXPECT_SAME_BITS(inner_product_avx2(x.data(), n, y.data(), n), reference_eight_lane(Term::Product, x, y));
        EXPECT_SAME_BITS(manhattan_avx2(x.data(), n, y.data(), n),
                         reference_eight_lane(Term::AbsoluteDifference, x, y));
        EXPECT_SAME_BITS(dot_avx2(x.data(), n, y.data(), n), reference_four_accumulator_dot(x, y));
        EXPECT_SAME_BITS(log_dot_avx2(x.data(), n, y.data(), n),
                         reference_log_rule(reference_four_accumulator_dot(x, y)));
        // Force a positive dot too, so the logarithm branch is exercised at every length.
        EXPECT_SAME_BITS(log_dot_avx2(x.data(), n, x.data(), n),
                         reference_log_rule(reference_four_accumulator_dot(x, x)));
        EXPECT_SAME_BITS(cosine_avx2(x.data(), n, y.data(), n), reference_cosine_eight_lane(x, y));
        EXPECT_SAME_BITS(cosine_avx2(x.data(), n, x.data(), n), reference_cosine_eight_lane(x, x));

        // Codes are seeded by n and take the low byte of each draw.
        std::mt19937 gen(static_cast<std::uint32_t>(n));
        std::vector<std::uint8_t> codes(n);
        for (auto& c : codes) c = static_cast<std::uint8_t>(gen());
        EXPECT_SAME_BITS(sqeuclidean_u8_table_avx2(x.data(), n, codes.data(), n, table.data()),
                         reference_u8_table(x, codes, table));

        const auto a = random_i8(n, 7);
        const auto b = random_i8(n, 8);
        EXPECT_EQ(dot_i8_avx2(a.data(), n, b.data(), n), reference_dot_i8(a, b));
    }
}

// The int8 dot's blocking (steps of 32, groups of 16 while 17 or more remain, then
// singles) must not change the exact sum at any remainder.
TEST(VectorPrimitives, Int8DotIsExactAtEveryRemainder) {
    if (!machine_has_avx2_fma()) GTEST_SKIP() << "no AVX2 on this processor";
    // Lengths 0..70 cover two full 32-steps plus every smaller remainder, so every
    // block/group/single split is reached.
    for (std::size_t n = 0; n <= 70; ++n) {
        const auto a = random_i8(n, 100 + static_cast<std::uint32_t>(n));
        const auto b = random_i8(n, 200 + static_cast<std::uint32_t>(n));
        EXPECT_EQ(dot_i8_avx2(a.data(), n, b.data(), n), reference_dot_i8(a, b)) << n;
    }
    const std::vector<std::int8_t> lows(32, -128);
    // 32 * (-128)^2 = 32 * 16384 = 524288.
    EXPECT_EQ(dot_i8_avx2(lows.data(), 32, lows.data(), 32), 524288);
    EXPECT_EQ(dot_i8_scalar(lows.data(), 32, lows.data(), 32), 524288);
    // The largest length whose sum fits in i32 whatever the codes.
    const std::vector<std::int8_t> big(131071, -128);
    // 131071 * 16384 = 2147467264, just under 2^31 - 1 = 2147483647. One more element would reach
    // 2^31 and overflow.
    EXPECT_EQ(dot_i8_avx2(big.data(), big.size(), big.data(), big.size()), 131071 * 16384);
}

// Each call site picks the form from the feature word: manhattan and the int8 dot need
// AVX2 alone, everything else AVX2 and FMA.
TEST(VectorPrimitives, DispatchFollowsTheFeatureWord) {
    for (Path path : runnable_paths()) {
        SCOPED_TRACE(path_name(path));
        FeatureOverride features(word_for(path));
        // Any non-portable path counts as AVX2, but only Avx2Fma counts as FMA. On an AVX2-only
        // path, manhattan therefore expects the eight-lane order while dot4 still expects the
        // four-term order.
        const bool avx2 = path != Path::Portable;
        const bool fma = path == Path::Avx2Fma;
        // 0 is empty, 5 is tail only, 33 is one 32-step plus one value, and 100 is three steps
        // plus a 4-value tail.
        for (std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{33}, std::size_t{100}}) {
            SCOPED_TRACE(n);
            const auto x = wide_vector(n, 3 + n);
            const auto y = wide_vector(n, 300 + n);
            EXPECT_SAME_BITS(manhattan_distance(x.data(), n, y.data(), n),
                             avx2 ? reference_eight_lane(Term::AbsoluteDifference, x, y)
                                  : reference_four_term(Term::AbsoluteDifference, x, y));
            const auto a = random_i8(n, 1);
            const auto b = random_i8(n, 2);
            // The int8 dot is exact, so the same integer is expected on every path.
            EXPECT_EQ(dot_i8(a.data(), n, b.data(), n), reference_dot_i8(a, b));
            float out[4];
            // The rows passed are y, x, y, x, so out must alternate between the x·y and x·x dots.
            dot4(x.data(), n, y.data(), n, x.data(), n, y.data(), n, x.data(), n, out);
            const float xy = fma ? reference_four_accumulator_dot(x, y) : reference_four_term(Term::Product, x, y);
            const float xx = fma ? reference_four_accumulator_dot(x, x) : reference_four_term(Term::Product, x, x);
            EXPECT_SAME_BITS(out[0], xy);
            EXPECT_SAME_BITS(out[1], xx);
            EXPECT_SAME_BITS(out[2], xy);
            EXPECT_SAME_BITS(out[3], xx);
        }
    }
}

TEST(VectorPrimitives, BatchedFormsEqualSingleCalls) {
    for (std::size_t n : TEST_LENGTHS) {
        SCOPED_TRACE(n);
        const auto q = wide_vector(n, 11 + n);
        std::vector<std::vector<float>> r;
        for (std::uint32_t k = 0; k < 4; ++k) r.push_back(wide_vector(n, 500 + 10 * k + n));
        for (Path path : runnable_paths()) {
            SCOPED_TRACE(path_name(path));
            FeatureOverride features(word_for(path));
            float out[4];
            dot4(q.data(), n, r[0].data(), n, r[1].data(), n, r[2].data(), n, r[3].data(), n, out);
            for (int k = 0; k < 4; ++k) {
                // The expected single form is chosen through CpuFeatures under the override, so it
                // follows the feature word rather than the machine.
                const float single = CpuFeatures::has_avx2_fma() ? dot_avx2(q.data(), n, r[k].data(), n)
                                                                 : dot_scalar(q.data(), n, r[k].data(), n);
                EXPECT_SAME_BITS(out[k], single);
            }
        }
        // The AVX2 batched kernels are called directly, bypassing dispatch, so they run only if
        // the processor has AVX2 and FMA.
        if (machine_has_avx2_fma()) {
            float out[4];
            sqeuclidean4_avx2(q.data(), r[0].data(), r[1].data(), r[2].data(), r[3].data(), n, out);
            for (int k = 0; k < 4; ++k) EXPECT_SAME_BITS(out[k], sqeuclidean_avx2(q.data(), n, r[k].data(), n));
            float two[2];
            dot2_avx2(q.data(), r[2].data(), r[3].data(), n, two);
            EXPECT_SAME_BITS(two[0], dot_avx2(q.data(), n, r[2].data(), n));
            EXPECT_SAME_BITS(two[1], dot_avx2(q.data(), n, r[3].data(), n));
        }
    }
}

TEST(VectorPrimitives, SpecialValues) {
    // A null pointer with length 0 requires that nothing is read.
    const float* none = nullptr;
    const float tiny = std::numeric_limits<float>::denorm_min();
    // Empty vectors.
    EXPECT_SAME_BITS(dot_scalar(none, 0, none, 0), 0.0f);
    // The empty dot is +0, which is <= 0, so the result is FLT_MAX.
    EXPECT_SAME_BITS(alternative_inner_product(none, 0, none, 0), FLT_MAX);
    // Empty vectors give norm 0, below the 1e-12 threshold, so the distance is 1.
    EXPECT_SAME_BITS(cosine_portable(none, 0, none, 0), 1.0f);
    EXPECT_EQ(dot_i8_scalar(nullptr, 0, nullptr, 0), 0);
    // out is pre-filled with 1 so an unwritten slot would show up as a mismatch.
    float out[4] = {1, 1, 1, 1};
    dot4(none, 0, none, 0, none, 0, none, 0, none, 0, out);
    for (float v : out) EXPECT_SAME_BITS(v, 0.0f);

    // n = 5: (0 + (((t0 + t1) + t2) + t3)) + t4.
    const std::vector<float> x5 = {1e8f, 1.0f, -1e8f, 1.0f, 0.5f};
    const std::vector<float> ones(5, 1.0f);
    // Float spacing near 1e8 is 8, so 1e8 + 1 rounds back to 1e8. The group becomes 0 + 1 = 1 and
    // the result 1.5, whereas adding 1e8 and -1e8 first would give 2.5.
    EXPECT_SAME_BITS(dot_scalar(x5.data(), 5, ones.data(), 5), (0.0f + (((1e8f + 1.0f) - 1e8f) + 1.0f)) + 0.5f);

    // Ordered comparisons: both zeros and negatives give FLT_MAX; NaN passes through.
    const std::vector<float> one = {1.0f};
    for (float v : {0.0f, -0.0f, -3.0f}) EXPECT_SAME_BITS(alternative_inner_product(&v, 1, one.data(), 1), FLT_MAX);
    // denorm_min is positive, so it passes the check, and its reciprocal overflows to infinity.
    EXPECT_SAME_BITS(alternative_inner_product(&tiny, 1, one.data(), 1), std::numeric_limits<float>::infinity());
    // NaN <= 0 is false, so the NaN flows into the reciprocal.
    EXPECT_TRUE(std::isnan(alternative_inner_product(&NaN, 1, one.data(), 1)));

    if (machine_has_avx2_fma()) {
        EXPECT_SAME_BITS(dot_avx2(none, 0, none, 0), 0.0f);
        EXPECT_SAME_BITS(log_dot_avx2(none, 0, none, 0), FLT_MAX);
        EXPECT_SAME_BITS(cosine_avx2(none, 0, none, 0), 1.0f);
        EXPECT_EQ(dot_i8_avx2(nullptr, 0, nullptr, 0), 0);
        EXPECT_SAME_BITS(sqeuclidean_u8_table_avx2(none, 0, nullptr, 0, ones.data()), 0.0f);

        const float two = 2.0f;
        // log2(1) is +0, and negating it gives -0.0, which is distinct in bits from +0.
        EXPECT_SAME_BITS(log_dot_avx2(one.data(), 1, one.data(), 1), -0.0f);
        EXPECT_SAME_BITS(log_dot_avx2(&two, 1, one.data(), 1), -1.0f);
        EXPECT_TRUE(std::isnan(log_dot_avx2(&NaN, 1, one.data(), 1)));

        const std::vector<float> v = {3.0f, 4.0f};
        const std::vector<float> minus_v = {-3.0f, -4.0f};
        const std::vector<float> zeros = {0.0f, 0.0f};
        EXPECT_SAME_BITS(cosine_avx2(v.data(), 2, minus_v.data(), 2), 2.0f);
        EXPECT_SAME_BITS(cosine_avx2(v.data(), 2, zeros.data(), 2), 1.0f);
        EXPECT_SAME_BITS(cosine_avx2(v.data(), 2, v.data(), 2), 0.0f);
        const std::vector<float> with_nan = {3.0f, NaN};
        EXPECT_TRUE(std::isnan(cosine_avx2(v.data(), 2, with_nan.data(), 2)));

        // 31 values: no vector step, a plain sequential sum of rounded products.
        const auto a = wide_vector(31, 5);
        const auto b = wide_vector(31, 6);
        float seq = 0.0f;
        for (std::size_t i = 0; i < 31; ++i) seq = seq + a[i] * b[i];
        // With fewer than 32 values the four-accumulator order reduces to this sequential sum of
        // rounded products.
        EXPECT_SAME_BITS(dot_avx2(a.data(), 31, b.data(), 31), seq);

        // A NaN anywhere reaches every sum, vector part or tail.
        for (std::size_t pos : {std::size_t{0}, std::size_t{17}, std::size_t{40}}) {
            auto y = wide_vector(41, 8);
            const auto xs = wide_vector(41, 9);
            y[pos] = NaN;
            EXPECT_TRUE(std::isnan(sqeuclidean_avx2(xs.data(), 41, y.data(), 41)));
            EXPECT_TRUE(std::isnan(dot_avx2(xs.data(), 41, y.data(), 41)));
            EXPECT_TRUE(std::isnan(log_dot_avx2(xs.data(), 41, y.data(), 41)));
            EXPECT_TRUE(std::isnan(manhattan_avx2(xs.data(), 41, y.data(), 41)));
            EXPECT_TRUE(std::isnan(inner_product_avx2(xs.data(), 41, y.data(), 41)));
        }
    }
}

// A shorter second vector fails before anything beyond it is read (the vectors are
// sized exactly, so the sanitizer build also sees any stray read).
TEST(VectorPrimitives, ShortSecondVectorFailures) {
    struct Case {
        const char* name;
        std::size_t n;
        std::size_t y_len;
        std::size_t index;  // the index in the message; the len is y_len
        bool avx2;
    };
    using F = float (*)(const float*, std::size_t, const float*, std::size_t);
    struct Form {
        const char* name;
        F f;
        // Selects which expected index applies to a vector form, since the two vector orders load
        // y in different shapes.
        bool four_accumulator;
        bool avx2;
    };
    const Form forms[] = {
        {"dot_scalar", &dot_scalar, false, false},
        {"inner_product_scalar", &inner_product_scalar, false, false},
        {"sqeuclidean_scalar", &sqeuclidean_scalar, false, false},
        {"manhattan_scalar", &manhattan_scalar, false, false},
        {"alternative_inner_product", &alternative_inner_product, false, false},
        {"cosine_portable", &cosine_portable, false, false},
        {"sqeuclidean_avx2", &sqeuclidean_avx2, false, true},
        {"inner_product_avx2", &inner_product_avx2, false, true},
        {"manhattan_avx2", &manhattan_avx2, false, true},
        {"cosine_avx2", &cosine_avx2, false, true},
        {"dot_avx2", &dot_avx2, true, true},
        {"log_dot_avx2", &log_dot_avx2, true, true},
    };
    struct Shape {
        std::size_t n, y_len, portable_index, eight_lane_index, four_accumulator_index;
    };
    // Portable forms name the shorter length; the vector forms name the last position
    // of the first eight-value load that does not fit, or the first tail position.
    const Shape shapes[] = {
        {5, 3, 3, 3, 3},       {1, 0, 0, 0, 0},       {20, 10, 10, 15, 10}, {20, 17, 17, 17, 17},
        {20, 0, 0, 7, 0},      {40, 20, 20, 23, 23},  {40, 35, 35, 39, 35}, {70, 64, 64, 64, 64},
        {70, 60, 60, 63, 63},  {70, 33, 33, 39, 39},
    };
    // A vector form is skipped on a processor without AVX2 and FMA; the portable forms run
    // everywhere.
    for (const Form& form : forms) {
        if (form.avx2 && !machine_has_avx2_fma()) continue;
        for (const Shape& s : shapes) {
            SCOPED_TRACE(std::string(form.name) + " n=" + std::to_string(s.n) + " y_len=" + std::to_string(s.y_len));
            const std::vector<float> x(s.n, 1.0f);
            std::vector<float> y(s.y_len, 1.0f);
            // Worked cases: for n = 20 and y_len = 10, the eight-lane load over 8..15 does not
            // fit, so the index is 15. The four-accumulator form has no 32-step at n = 20, so its
            // tail fails at 10. For n = 40 and y_len = 35, the four-accumulator step over 0..31
            // fits and its tail fails at 35, while the eight-lane load over 32..39 reports 39.
            const std::size_t index =
                !form.avx2 ? s.portable_index : (form.four_accumulator ? s.four_accumulator_index : s.eight_lane_index);
            EXPECT_EQ(failure_text([&] { (void)form.f(x.data(), s.n, y.data(), s.y_len); }),
                      "index out of bounds: the len is " + std::to_string(s.y_len) + " but the index is " +
                          std::to_string(index));
        }
    }
    // A longer second vector is fine: its extra values are ignored.
    const std::vector<float> x(3, 2.0f);
    const std::vector<float> y = {1.0f, 1.0f, 1.0f, 1e30f};
    // (2 - 1)^2 summed three times is 3; the fourth value, 1e30, is never read.
    EXPECT_SAME_BITS(sqeuclidean_scalar(x.data(), 3, y.data(), 4), 3.0f);

    EXPECT_EQ(failure_text([] {
                  const std::vector<std::int8_t> a(5, 1), b(2, 1);
                  (void)dot_i8_scalar(a.data(), 5, b.data(), 2);
              }),
              "index out of bounds: the len is 2 but the index is 2");
    if (machine_has_avx2_fma()) {
        // Steps of 32, groups of 16 while at least 17 remain, then singles.
        const struct {
            std::size_t n, b_len, index;
        } i8_cases[] = {{40, 20, 31}, {40, 33, 33}, {50, 40, 47}, {50, 48, 48}, {10, 4, 4}, {0, 0, 0}};
        // At n = 40 and b_len = 20, the 32-step over 0..31 fails at 31. At n = 50, 18 values
        // remain after the step, so a group of 16 over 32..47 runs and fails at 47 when b_len is
        // 40. With b_len 48, only 2 remain, which go as singles and fail at 48. At n = 0 nothing
        // is read, so no failure is expected.
        for (const auto& c : i8_cases) {
            const std::vector<std::int8_t> a(c.n, 1), b(c.b_len, 1);
            const std::string expected =
                c.n == 0 ? "<no failure>"
                         : "index out of bounds: the len is " + std::to_string(c.b_len) + " but the index is " +
                               std::to_string(c.index);
            EXPECT_EQ(failure_text([&] { (void)dot_i8_avx2(a.data(), c.n, b.data(), c.b_len); }), expected)
                << c.n << " " << c.b_len;
        }
        const std::vector<float> table(256, 0.5f);
        const std::vector<float> q(20, 1.0f);
        // With 20 queries, 10 codes fail in the eight-value load over 8..15, giving 15. 17 codes
        // let the block over 0..15 fit, so the tail fails at 17. Zero codes fail in the first load
        // over 0..7, giving 7.
        for (const auto& [codes_len, index] : {std::pair<std::size_t, std::size_t>{10, 15}, {17, 17}, {0, 7}}) {
            const std::vector<std::uint8_t> codes(codes_len, 3);
            EXPECT_EQ(failure_text([&] {
                          (void)sqeuclidean_u8_table_avx2(q.data(), 20, codes.data(), codes_len, table.data());
                      }),
                      "index out of bounds: the len is " + std::to_string(codes_len) + " but the index is " +
                          std::to_string(index));
        }
    }
}

TEST(VectorPrimitives, Dot4RequiresEqualRowLengths) {
    const std::vector<float> q(8, 1.0f), same(8, 1.0f), shorter(7, 1.0f), longer(9, 1.0f);
    for (Path path : runnable_paths()) {
        SCOPED_TRACE(path_name(path));
        FeatureOverride features(word_for(path));
        float out[4];
        // Rows are checked in order; the first mismatch names the query and that row.
        EXPECT_EQ(failure_text([&] {
                      // The first row is correct, the second is longer and the third shorter; only
                      // the second, which is met first, is reported.
                      dot4(q.data(), 8, same.data(), 8, longer.data(), 9, shorter.data(), 7, same.data(), 8, out);
                  }),
                  "assertion `left == right` failed\n  left: 8\n right: 9");
        // With every earlier row correct, the mismatch in the last row is still caught.
        EXPECT_EQ(failure_text([&] {
                      dot4(q.data(), 8, same.data(), 8, same.data(), 8, same.data(), 8, shorter.data(), 7, out);
                  }),
                  "assertion `left == right` failed\n  left: 8\n right: 7");
    }
}

}  // namespace
}  // namespace quelm
