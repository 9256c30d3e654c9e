// The int8 dot product on rows long enough that a 32-bit sum would wrap: from 133,145
// positions of 127 · 127 (131,072 of -128 · -128) on. Both forms must stay
// equal to the exact 64-bit sum at every length, and across their block boundaries.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "distance/cpu_features.hpp"
#include "distance/quantized.hpp"

namespace quelm {
namespace {

using Codes = std::vector<std::int8_t>;

std::int64_t exact_dot(const Codes& a, const Codes& b) {
    std::int64_t s = 0;
    for (std::size_t i = 0; i < a.size(); ++i) s += std::int64_t{a[i]} * std::int64_t{b[i]};
    return s;
}

Codes constant(std::size_t n, int value) { return Codes(n, static_cast<std::int8_t>(value)); }

// Codes from lo to 127, so that a row against itself or a like row has a large sum.
Codes random_codes(std::size_t n, std::uint32_t seed, int lo) {
    std::mt19937 gen(seed);
    Codes v(n);
    for (auto& c : v) c = static_cast<std::int8_t>(lo + static_cast<int>(gen() % static_cast<unsigned>(128 - lo)));
    return v;
}

struct LongRowCase {
    std::string what;
    Codes a;
    Codes b;
};

std::vector<LongRowCase> long_row_cases() {
    std::vector<LongRowCase> cases;
    // Short rows, every remainder of the AVX2 steps, where nothing is carried.
    for (std::size_t n = 1; n <= 70; ++n) {
        cases.push_back({"random n=" + std::to_string(n), random_codes(n, 11u + static_cast<std::uint32_t>(n), -128),
                         random_codes(n, 5000u + static_cast<std::uint32_t>(n), -128)});
    }
    cases.push_back({"random n=1000", random_codes(1000, 1011, -128), random_codes(1000, 6000, -128)});
    // Lengths around the first length that wraps in 32 bits, and around the forms'
    // block boundaries (65536 positions), with every remainder kind of the AVX2 steps.
    for (std::size_t n : {std::size_t{133143}, std::size_t{133144}, std::size_t{133145}, std::size_t{140001},
                          std::size_t{65536} * 3, std::size_t{65536} * 3 + 17, std::size_t{65536} * 4 - 1,
                          std::size_t{400031}}) {
        const std::string len = " n=" + std::to_string(n);
        cases.push_back({"127 * 127" + len, constant(n, 127), constant(n, 127)});
        cases.push_back({"127 * -127" + len, constant(n, 127), constant(n, -127)});
        cases.push_back({"-128 * -128" + len, constant(n, -128), constant(n, -128)});
        cases.push_back({"-128 * 127" + len, constant(n, -128), constant(n, 127)});
        const Codes r = random_codes(n, static_cast<std::uint32_t>(n), -128);
        cases.push_back({"row with itself" + len, r, r});
        cases.push_back({"like rows" + len, random_codes(n, 7u + static_cast<std::uint32_t>(n), 40),
                         random_codes(n, 9u + static_cast<std::uint32_t>(n), 40)});
    }
    // The last lengths whose sums always fit, at the limits of i32.
    cases.push_back({"-128 * -128 n=131071", constant(131071, -128), constant(131071, -128)});
    cases.push_back({"-128 * 127 n=131072", constant(131072, -128), constant(131072, 127)});
    return cases;
}

TEST(Int8DotLongRows, EveryFormEqualsTheExactSum) {
    const bool avx2 = CpuFeatures::has_avx2();
    for (const LongRowCase& c : long_row_cases()) {
        SCOPED_TRACE(c.what);
        const std::size_t n = c.a.size();
        const std::int64_t want = exact_dot(c.a, c.b);
        EXPECT_EQ(dot_i8_scalar(c.a.data(), n, c.b.data(), n), want);
        if (avx2) {
            EXPECT_EQ(dot_i8_avx2(c.a.data(), n, c.b.data(), n), want);
            EXPECT_EQ(dot_i8(c.a.data(), n, c.b.data(), n), want);
        }
        ForcePortableForTesting portable;
        EXPECT_EQ(dot_i8(c.a.data(), n, c.b.data(), n), want);
    }
}

}  // namespace
}  // namespace quelm
