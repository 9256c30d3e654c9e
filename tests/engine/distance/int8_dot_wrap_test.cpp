/*
 * Checks that the AVX2 and the portable int8 dot products return the same value. Random rows of
 * lengths 1 to 70 and 1000 are compared first. Then come rows of 140,001 equal codes whose true
 * sum lies outside the int32 range, where both forms must return the wrapped int32 value.
 */
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "distance/cpu_features.hpp"
#include "distance/quantized.hpp"

namespace quelm {
namespace {

std::vector<std::int8_t> codes(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<std::int8_t> v(n);
    // gen() % 255 spans 0..254, so the codes run from -127 to 127 and -128 never occurs.
    for (auto& c : v) c = static_cast<std::int8_t>(static_cast<int>(gen() % 255) - 127);
    return v;
}

// Both forms add modulo 2^32, so they agree past the i32 range too.
TEST(Int8DotForms, Avx2EqualsPortableIncludingTheWrap) {
    // Skipping rather than passing keeps a machine without AVX2 from reporting a comparison it
    // never made.
    if (!CpuFeatures::has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    std::vector<std::size_t> lengths;
    for (std::size_t n = 1; n <= 70; ++n) lengths.push_back(n);
    lengths.push_back(1000);
    for (std::size_t n : lengths) {
        const auto a = codes(n, 11 + static_cast<std::uint32_t>(n));
        const auto b = codes(n, 5000 + static_cast<std::uint32_t>(n));
        EXPECT_EQ(dot_i8_avx2(a.data(), n, b.data(), n), dot_i8_scalar(a.data(), n, b.data(), n)) << n;
    }
    for (std::int8_t sign : {std::int8_t{127}, std::int8_t{-127}}) {
        const std::vector<std::int8_t> a(140001, 127);
        const std::vector<std::int8_t> b(140001, sign);
        // For 127 · 127 the sum is 140,001 · 16,129 = 2,258,076,129, past 2^31 - 1, and as int32
        // it becomes -2,036,891,167. With -127 the sum wraps to +2,036,891,167.
        const std::int32_t wrapped =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(std::int64_t{140001} * 16129 * (sign > 0 ? 1 : -1)));
        EXPECT_EQ(dot_i8_scalar(a.data(), a.size(), b.data(), b.size()), wrapped);
        EXPECT_EQ(dot_i8_avx2(a.data(), a.size(), b.data(), b.size()), wrapped);
    }
}

}  // namespace
}  // namespace quelm
