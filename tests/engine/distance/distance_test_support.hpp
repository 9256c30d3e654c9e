#pragma once
// Shared helpers of the distance tests: failure capture, bit-exact comparison, test
// vectors of wide range and mixed sign, and scoped processor-feature overrides.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/internal_failure.hpp"
#include "distance/cpu_features.hpp"
#include "test_support/failure_text.hpp"

namespace quelm::distance_test {

inline const std::vector<std::size_t> TEST_LENGTHS = {0,  1,  3,  4,   5,   7,   8,   9,   15,  16,  31,
                                                      32, 33, 63, 64, 65, 100, 127, 128, 129, 1000};

using test_support::failure_text;

inline std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

#define EXPECT_SAME_BITS(a, b) EXPECT_EQ(::quelm::distance_test::bits(a), ::quelm::distance_test::bits(b))

// Values spread over 2^-12 .. 2^12 with random signs, so that rounding in every
// addition matters and a changed summation order shows.
inline std::vector<float> wide_vector(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<float> v(n);
    for (auto& x : v) {
        const float mantissa = 1.0f + static_cast<float>(gen() >> 9) * 0x1p-23f;
        const int exponent = static_cast<int>(gen() % 25) - 12;
        const float sign = (gen() & 1) ? -1.0f : 1.0f;
        x = sign * std::ldexp(mantissa, exponent);
    }
    return v;
}

// Nonnegative values with about a third of the positions exactly zero (count kernels,
// distributions).
inline std::vector<float> sparse_nonnegative_vector(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<float> v(n);
    for (auto& x : v) x = (gen() % 3 == 0) ? 0.0f : static_cast<float>(gen() % 1000) / 37.0f;
    return v;
}

inline bool machine_has_avx2_fma() {
    const std::uint64_t w = CpuFeatures::probe();
    return (w & CpuFeatures::AVX2_BIT) && (w & CpuFeatures::FMA_BIT);
}

// Replaces the feature word for the scope, e.g. AVX2 without FMA.
class FeatureOverride {
public:
    explicit FeatureOverride(std::uint64_t word) : previous_(CpuFeatures::override_for_testing(word)) {}
    ~FeatureOverride() { CpuFeatures::override_for_testing(previous_); }
    FeatureOverride(const FeatureOverride&) = delete;
    FeatureOverride& operator=(const FeatureOverride&) = delete;

private:
    std::uint64_t previous_;
};

// The three feature levels that choose different forms.
enum class Path { Avx2Fma, Avx2Only, Portable };

inline const char* path_name(Path p) {
    switch (p) {
        case Path::Avx2Fma:
            return "avx2+fma";
        case Path::Avx2Only:
            return "avx2 without fma";
        case Path::Portable:
            return "portable";
    }
    return "?";
}

inline std::uint64_t word_for(Path p) {
    const std::uint64_t w = CpuFeatures::word();
    switch (p) {
        case Path::Avx2Fma:
            return w;
        case Path::Avx2Only:
            return w & ~CpuFeatures::FMA_BIT;
        case Path::Portable:
            return w & ~(CpuFeatures::AVX2_BIT | CpuFeatures::FMA_BIT);
    }
    return w;
}

// The paths this machine can run.
inline std::vector<Path> runnable_paths() {
    if (machine_has_avx2_fma()) return {Path::Avx2Fma, Path::Avx2Only, Path::Portable};
    return {Path::Portable};
}

}  // namespace quelm::distance_test
