#pragma once
// The engine's one source of reproducible randomness: xoshiro256++ with its state
// filled by SplitMix64. Exactly four draw forms exist; every consumer uses one of
// them so that a build replays the same stream for the same seed.
#include <bit>
#include <cstdint>

namespace quelm {

inline constexpr std::uint64_t SPLITMIX64_INCREMENT = 0x9E3779B97F4A7C15ull;

// The standard SplitMix64 output for state x (increment applied before mixing).
inline constexpr std::uint64_t splitmix64(std::uint64_t x) {
    std::uint64_t z = x + SPLITMIX64_INCREMENT;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

struct SeededGenerator {
    std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;

    friend bool operator==(const SeededGenerator&, const SeededGenerator&) = default;

    // xoshiro256++
    inline std::uint64_t next_u64() {
        const std::uint64_t result = std::rotl(s0 + s3, 23) + s0;
        const std::uint64_t t = s1 << 17;
        s2 ^= s0;
        s3 ^= s1;
        s1 ^= s2;
        s0 ^= s3;
        s2 ^= t;
        s3 = std::rotl(s3, 45);
        return result;
    }

    // Integer in [0, n), n >= 1, by widening multiply with rejection. Rejected draws
    // are part of the stream. The shift count is masked so that a stray n = 0 (64
    // leading zeros) stays defined: it gives zone 2^64 - 1 and returns 0 after one
    // draw; for n >= 1 the mask changes nothing.
    inline std::uint64_t uniform_index(std::uint64_t n) {
        const std::uint64_t zone = (n << (std::countl_zero(n) & 63)) - 1;
        for (;;) {
            const unsigned __int128 product = static_cast<unsigned __int128>(next_u64()) * n;
            if (static_cast<std::uint64_t>(product) <= zone) return static_cast<std::uint64_t>(product >> 64);
        }
    }

    // Top 24 bits as an exact multiple of 2^-24 in [0, 1).
    inline float unit_priority() {
        return static_cast<float>(next_u64() >> 40) * 0x1p-24f;
    }

    // Bit 63 of one draw.
    inline bool coin_flip() { return (next_u64() >> 63) != 0; }
};

inline constexpr SeededGenerator seed_generator_from_u64(std::uint64_t seed) {
    SeededGenerator g;
    g.s0 = splitmix64(seed);
    g.s1 = splitmix64(seed + 1 * SPLITMIX64_INCREMENT);
    g.s2 = splitmix64(seed + 2 * SPLITMIX64_INCREMENT);
    g.s3 = splitmix64(seed + 3 * SPLITMIX64_INCREMENT);
    return g;
}

}  // namespace quelm
