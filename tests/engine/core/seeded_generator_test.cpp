// Expected values come from an independent implementation of SplitMix64 and
// xoshiro256++ and are kept as literals.
#include "core/seeded_generator.hpp"

#include <bit>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace quelm {
namespace {

TEST(SeededGenerator, SeedingMatchesSplitMix64) {
    const SeededGenerator g0 = seed_generator_from_u64(0);
    EXPECT_EQ(g0.s0, 0xE220A8397B1DCDAFull);
    EXPECT_EQ(g0.s1, 0x6E789E6AA1B965F4ull);
    EXPECT_EQ(g0.s2, 0x06C45D188009454Full);
    EXPECT_EQ(g0.s3, 0xF88BB8A8724C81ECull);
    EXPECT_EQ(splitmix64(0), 0xE220A8397B1DCDAFull);

    const SeededGenerator g42 = seed_generator_from_u64(42);
    EXPECT_EQ(g42.s0, 0xBDD732262FEB6E95ull);
    EXPECT_EQ(g42.s1, 0x28EFE333B266F103ull);
    EXPECT_EQ(g42.s2, 0x47526757130F9F52ull);
    EXPECT_EQ(g42.s3, 0x581CE1FF0E4AE394ull);
}

TEST(SeededGenerator, FirstOutputs) {
    const std::vector<std::uint64_t> seed0 = {0x53175D61490B23DFull, 0x61DA6F3DC380D507ull, 0x5C0FDF91EC9A7BFCull,
                                              0x02EEBF8C3BBE5E1Aull};
    const std::vector<std::uint64_t> seed42 = {0xD0764D4F4476689Full, 0x519E4174576F3791ull, 0xFBE07CFB0C24ED8Cull,
                                               0xB37D9F600CD835B8ull};
    SeededGenerator a = seed_generator_from_u64(0);
    SeededGenerator b = seed_generator_from_u64(42);
    SeededGenerator b_copy = b;  // copying copies the stream
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(a.next_u64(), seed0[i]) << i;
        EXPECT_EQ(b.next_u64(), seed42[i]) << i;
        EXPECT_EQ(b_copy.next_u64(), seed42[i]) << i;
    }
}

// Each call's result and the number of next_u64 outputs it consumed, rejected
// draws included, checked against a fresh generator advanced by that many steps.
TEST(SeededGenerator, UniformIndexValuesAndDrawsConsumed) {
    struct Case {
        std::uint64_t n, value, draws;
    };
    const std::uint64_t big = 0xC000000000000000ull;  // zone n - 1: about one draw in four rejected
    const std::vector<Case> cases = {
        {1, 0, 1},
        {1, 0, 1},
        {1, 0, 1},
        {2, 0, 1},
        {3, 1, 1},
        {7, 0, 1},
        {10, 8, 1},
        {1000, 845, 1},
        {(1ull << 63) + 1, 684685872416761355ull, 2},
        {big, 4351430677767467790ull, 1},
        {big, 914095958738844285ull, 1},
        {big, 1297897298042039640ull, 2},
        {big, 910198462132325563ull, 1},
        {5, 2, 1},
        {1, 0, 2},  // n = 1 accepts only a draw with bit 63 clear
    };
    SeededGenerator g = seed_generator_from_u64(0);
    SeededGenerator shadow = g;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(g.uniform_index(cases[i].n), cases[i].value) << "call " << i;
        for (std::uint64_t d = 0; d < cases[i].draws; ++d) shadow.next_u64();
        EXPECT_EQ(g, shadow) << "call " << i;
    }
}

// n = 0 breaks the precondition; it must still not shift by 64 bits (undefined),
// and it neither loops nor returns anything but 0.
TEST(SeededGenerator, UniformIndexOfZeroIsDefined) {
    SeededGenerator g = seed_generator_from_u64(3);
    SeededGenerator shadow = g;
    EXPECT_EQ(g.uniform_index(0), 0u);
    shadow.next_u64();
    EXPECT_EQ(g, shadow);
}

TEST(SeededGenerator, UnitPriorityAndCoinFlip) {
    // Top 24 bits times 2^-24, as f32 bit patterns.
    const std::vector<std::uint32_t> priorities = {0x3D62C1A0u, 0x3E303F20u, 0x3F37B311u,
                                                   0x3EDABB3Eu, 0x3F76B263u, 0x3EEE70B6u};
    SeededGenerator g = seed_generator_from_u64(7);
    for (std::size_t i = 0; i < priorities.size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(g.unit_priority()), priorities[i]) << i;
    }

    const char* coins = "00000011000000001000000000011000011010101000000000111001";
    SeededGenerator c = seed_generator_from_u64(0);
    for (std::size_t i = 0; coins[i] != '\0'; ++i) EXPECT_EQ(c.coin_flip(), coins[i] == '1') << i;
}

TEST(SeededGenerator, UnitPriorityStaysBelowOne) {
    // A state whose next output is all ones: s0 + s3 rotated plus s0 gives ~0 for
    // s0 = 0 and s3 = ~0 rotated right by 23.
    SeededGenerator g;
    g.s0 = 0;
    g.s3 = std::rotr(~0ull, 23);
    EXPECT_EQ(g.unit_priority(), 1.0f - 0x1p-24f);
}

}  // namespace
}  // namespace quelm
