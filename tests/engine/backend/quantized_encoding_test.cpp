/*
 * Tests the int8 encoding helpers on small worked examples. encode_code rounds and clamps single
 * values, and largest_magnitude finds the largest absolute value while ignoring NaN. encode_query
 * turns a float query into codes plus two scales for each quantization kind.
 * encode_quantized_vectors produces per-row codes, per-row factors and global scales. The tests
 * also cover 64-bit sums of squared codes and the dimension-zero failure.
 */
#include "backend/quantized_encoding.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/internal_failure.hpp"

namespace quelm {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Bit patterns let the tests check exact float rounding, not approximate equality.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

using Codes = std::vector<std::int8_t>;

// Codes are stored row-major, dim per row; this copies out one row.
Codes row_codes(const QuantizedVectors& q, std::size_t row, std::size_t dim) {
    return Codes(q.codes.begin() + row * dim, q.codes.begin() + (row + 1) * dim);
}

TEST(QuantizedEncoding, CodesRoundHalvesAwayAndClampInFloat) {
    // Halves round away from zero (2.5 gives 3, -2.5 gives -3), and results clamp to ±127, so -128
    // never appears. Infinities clamp too, while NaN and -0 give 0.
    const std::vector<std::pair<float, int>> cases = {
        {2.5f, 3},    {-2.5f, -3},   {0.5f, 1},      {-0.5f, -1},  {0.49f, 0},     {126.5f, 127},
        {126.49f, 126}, {-126.5f, -127}, {127.0f, 127}, {128.0f, 127}, {-128.0f, -127}, {1e30f, 127},
        {-1e30f, -127}, {kInf, 127},   {-kInf, -127},  {kNaN, 0},    {-0.0f, 0},
    };
    for (auto [product, code] : cases) EXPECT_EQ(encode_code(product), code) << product;
}

TEST(QuantizedEncoding, MaximaIgnoreNaN) {
    const std::vector<float> v = {kNaN, -3.0f, 2.0f, kNaN};
    EXPECT_EQ(largest_magnitude(v.data(), v.size()), 3.0f);
    const std::vector<float> nans = {kNaN, kNaN};
    // An all-NaN input and an empty or null input both give 0.
    EXPECT_EQ(largest_magnitude(nans.data(), nans.size()), 0.0f);
    EXPECT_EQ(largest_magnitude(nullptr, 0), 0.0f);
}

// The query (0.6, -0.8): m = 0.8, encode scale 158.75, products 95.25 and -127.
TEST(QuantizedEncoding, WorkedQueryExample) {
    const std::vector<float> q = {0.6f, -0.8f};
    // encode_query resizes the buffer, so its four stale entries leave only two codes.
    Codes codes = {9, 9, 9, 9};  // a longer buffer is cut to the query's length
    const QueryScales int8 = encode_query(q, QuantizationKind::Int8, 0.5f, 2.0f, codes);
    EXPECT_EQ(codes, (Codes{95, -127}));
    // 95² + 127² = 9025 + 16129 = 25154; the int8 query scale is the inverse of this code norm.
    EXPECT_EQ(sum_of_squared_codes(codes.data(), 2), 25154);
    EXPECT_EQ(bits(int8.query_scale), bits(1.0f / std::sqrt(25154.0f)));
    EXPECT_NEAR(int8.query_scale, 0.0063052f, 1e-7f);
    // The tree scale is m / 127, so 0.8 / 127.
    EXPECT_EQ(bits(int8.tree_query_scale), bits(0.8f / 127.0f));
    EXPECT_NEAR(int8.tree_query_scale, 0.0062992f, 1e-7f);

    const QueryScales sq8p = encode_query(q, QuantizationKind::Sq8p, 0.5f, 2.0f, codes);
    EXPECT_EQ(codes, (Codes{95, -127}));
    // For sq8p the query scale is the reciprocal of the encode scale 158.75, not an inverse code
    // norm.
    EXPECT_EQ(bits(sq8p.query_scale), bits(1.0f / 158.75f));
    EXPECT_EQ(bits(sq8p.tree_query_scale), bits(0.8f / 127.0f));

    // sq8u codes with the data's global scale and reports its inverse twice.
    const QueryScales sq8u = encode_query(q, QuantizationKind::Sq8u, 100.0f, 0.01f, codes);
    // The first scale argument, 100, is applied directly: 0.6 × 100 = 60 and -0.8 × 100 = -80.
    EXPECT_EQ(codes, (Codes{60, -80}));
    EXPECT_EQ(sq8u.query_scale, 0.01f);
    EXPECT_EQ(sq8u.tree_query_scale, 0.01f);
}

TEST(QuantizedEncoding, ZeroAndNaNQueries) {
    Codes codes;
    for (QuantizationKind kind : {QuantizationKind::Int8, QuantizationKind::Sq8p}) {
        // NaN is ignored by the maximum, so this query has m = 0, all-zero codes and zero scales.
        const QueryScales s = encode_query(std::vector<float>{0.0f, -0.0f, kNaN}, kind, 3.0f, 1.0f / 3.0f, codes);
        EXPECT_EQ(codes, (Codes{0, 0, 0}));
        EXPECT_EQ(s.query_scale, 0.0f);
        EXPECT_EQ(s.tree_query_scale, 0.0f);
        // NaN is ignored by the maximum and codes to 0.
        encode_query(std::vector<float>{kNaN, 0.5f}, kind, 3.0f, 1.0f / 3.0f, codes);
        EXPECT_EQ(codes, (Codes{0, 127}));
        const QueryScales empty = encode_query(std::vector<float>{}, kind, 3.0f, 1.0f / 3.0f, codes);
        EXPECT_TRUE(codes.empty());
        EXPECT_EQ(empty.query_scale, 0.0f);
    }
    // A zero query under sq8u still reports the passed inverse scale 0.25, because its scale does
    // not depend on the query.
    const QueryScales u = encode_query(std::vector<float>{0.0f, 0.0f}, QuantizationKind::Sq8u, 3.0f, 0.25f, codes);
    EXPECT_EQ(codes, (Codes{0, 0}));
    EXPECT_EQ(u.query_scale, 0.25f);
}

TEST(QuantizedEncoding, PerVectorKindsRowByRow) {
    const std::size_t dim = 4;
    const std::vector<float> data = {
        0.0f,  0.0f,  0.0f,  0.0f,   // zero row: scale 0, codes 0, factor 0
        0.5f,  -1.0f, 0.25f, kNaN,   // scale 127: 63.5 -> 64, NaN -> 0
        kInf,  1.0f,  0.0f,  0.0f,   // infinite element: scale 0 for the row
        -2.0f, 1.0f,  0.0f,  -0.3f,  // largest magnitude -> -127
    };
    const QuantizedVectors i8 = encode_quantized_vectors(data, dim, QuantizationKind::Int8);
    ASSERT_EQ(i8.codes.size(), 16u);
    ASSERT_EQ(i8.vector_factors.size(), 4u);
    EXPECT_EQ(row_codes(i8, 0, dim), (Codes{0, 0, 0, 0}));
    // Row 1 has m = 1 and scale 127: 0.5 gives 63.5, then 64; 0.25 gives 31.75, then 32; -1 gives
    // -127.
    EXPECT_EQ(row_codes(i8, 1, dim), (Codes{64, -127, 32, 0}));
    EXPECT_EQ(row_codes(i8, 2, dim), (Codes{0, 0, 0, 0}));
    // Row 3 has m = 2 and scale 63.5: 1 gives 63.5, then 64; -0.3 gives -19.05, then -19.
    EXPECT_EQ(row_codes(i8, 3, dim), (Codes{-127, 64, 0, -19}));
    EXPECT_EQ(i8.vector_factors[0], 0.0f);
    // The int8 factor is the inverse norm of the row's codes, not of its float values.
    EXPECT_EQ(bits(i8.vector_factors[1]), bits(1.0f / std::sqrt(float(64 * 64 + 127 * 127 + 32 * 32))));
    EXPECT_EQ(i8.vector_factors[2], 0.0f);
    EXPECT_EQ(bits(i8.vector_factors[3]), bits(1.0f / std::sqrt(float(127 * 127 + 64 * 64 + 19 * 19))));
    // The global scales are kept for every kind; the infinity makes them 0.
    EXPECT_EQ(i8.global_scale, 0.0f);
    EXPECT_EQ(i8.inverse_global_scale, 0.0f);

    const QuantizedVectors p = encode_quantized_vectors(data, dim, QuantizationKind::Sq8p);
    EXPECT_EQ(p.codes, i8.codes);
    EXPECT_EQ(p.vector_factors[0], 0.0f);
    // The sq8p factor is the reciprocal of the row's encode scale: 1 / 127 when m = 1.
    EXPECT_EQ(bits(p.vector_factors[1]), bits(1.0f / 127.0f));
    EXPECT_EQ(p.vector_factors[2], 0.0f);
    // The reciprocal of the f32 scale 127 / m, not m / 127.
    EXPECT_EQ(bits(p.vector_factors[3]), bits(1.0f / (127.0f / 2.0f)));
    for (float m : {0.3f, 0.7f, 1.1f, 3.3f, 0.123f}) {
        const std::vector<float> row = {m, 0.0f};
        const QuantizedVectors one = encode_quantized_vectors(row, 2, QuantizationKind::Sq8p);
        // For each m, the factor must equal 1 / (127 / m) bit for bit.
        EXPECT_EQ(bits(one.vector_factors[0]), bits(1.0f / (127.0f / m))) << m;
        EXPECT_EQ(one.codes[0], 127);
    }
}

TEST(QuantizedEncoding, GlobalScaleOfSq8u) {
    const std::size_t dim = 3;
    // Two full rows of 3 values, plus a trailing value that gets no codes.
    const std::vector<float> data = {0.5f, -2.0f, kNaN, 0.01f, 0.0f, 1.0f, /* partial row ignored */ 9.0f};
    const QuantizedVectors u = encode_quantized_vectors(data, dim, QuantizationKind::Sq8u);
    // The maximum covers every value handed in, the partial row's included.
    EXPECT_EQ(bits(u.global_scale), bits(127.0f / 9.0f));
    EXPECT_EQ(bits(u.inverse_global_scale), bits(1.0f / (127.0f / 9.0f)));
    ASSERT_EQ(u.codes.size(), 6u);
    // Scale 127 / 9 ≈ 14.11: 0.5 gives 7, -2 gives -28, 0.01 gives 0, and 1 gives 14.
    EXPECT_EQ(u.codes, (Codes{7, -28, 0, 0, 0, 14}));
    EXPECT_EQ(u.vector_factors, (std::vector<float>{u.inverse_global_scale, u.inverse_global_scale}));

    const std::vector<float> exact = {0.5f, -2.0f, 1.0f, 0.0f};
    const QuantizedVectors e = encode_quantized_vectors(exact, 2, QuantizationKind::Sq8u);
    // The maximum is 2, so the scale is 127 / 2 = 63.5: 0.5 gives 31.75, then 32; 1 gives 63.5,
    // then 64.
    EXPECT_EQ(e.global_scale, 63.5f);
    EXPECT_EQ(e.codes, (Codes{32, -127, 64, 0}));  // only the global maximum reaches 127

    const std::vector<float> zeros(6, 0.0f);
    const QuantizedVectors z = encode_quantized_vectors(zeros, 3, QuantizationKind::Sq8u);
    EXPECT_EQ(z.global_scale, 0.0f);
    EXPECT_EQ(z.inverse_global_scale, 0.0f);
    EXPECT_EQ(z.codes, Codes(6, 0));
    EXPECT_EQ(z.vector_factors, (std::vector<float>{0.0f, 0.0f}));

    const std::vector<float> with_inf = {0.5f, kInf, 1.0f, 0.0f};
    const QuantizedVectors i = encode_quantized_vectors(with_inf, 2, QuantizationKind::Sq8u);
    // An infinite value makes the global scale 0, which zeroes every code and factor.
    EXPECT_EQ(i.global_scale, 0.0f);
    EXPECT_EQ(i.codes, Codes(4, 0));
    EXPECT_EQ(i.vector_factors, (std::vector<float>{0.0f, 0.0f}));
}

TEST(QuantizedEncoding, SumOfSquaresIsExactPastTheI32Range) {
    // 140000 x 127^2 passes 2^31; the sum and the factor stay exact, so a long code row
    // keeps its true norm instead of a wrapped one.
    const std::int64_t past = std::int64_t{140000} * 16129;
    ASSERT_GT(past, std::int64_t{INT32_MAX});
    for (std::int8_t c : {std::int8_t{127}, std::int8_t{-127}}) {
        const Codes big(140000, c);
        const std::int64_t s = sum_of_squared_codes(big.data(), big.size());
        EXPECT_EQ(s, past);
        EXPECT_EQ(inverse_code_norm(s), 1.0f / std::sqrt(static_cast<float>(past)));
    }
    const Codes fits(131071, -127);
    // 131071 × 16129 = 2114044159, which still fits below INT32_MAX = 2147483647.
    EXPECT_EQ(sum_of_squared_codes(fits.data(), fits.size()), 131071 * 16129);
    // A zero sum gives a factor of 0 rather than an infinite one.
    EXPECT_EQ(inverse_code_norm(0), 0.0f);
}

TEST(QuantizedEncoding, DimensionZeroFails) {
    try {
        encode_quantized_vectors(std::vector<float>{}, 0, QuantizationKind::Int8);
        // Reached only if encoding with dimension 0 returned without throwing.
        FAIL() << "no failure";
    } catch (const InternalFailure& f) {
        EXPECT_STREQ(f.what(), "chunk size must be non-zero");
    }
}

}  // namespace
}  // namespace quelm
