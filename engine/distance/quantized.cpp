#include "distance/quantized.hpp"

#include <immintrin.h>

#include "distance/avx2_lanes.hpp"
#include "distance/length_checks.hpp"

namespace quelm {

namespace {

constexpr std::size_t I8_STEP = 32;
constexpr std::size_t I8_GROUP = 16;

// The positions [0, n) as loaded by dot_i8_avx2: steps of 32, then groups of 16
// while at least 17 remain, then single positions. Each load is checked on its last
// position before anything is read.
void check_i8_length(std::size_t n, std::size_t b_len) {
    if (b_len >= n) return;
    std::size_t i = 0;
    for (; i + I8_STEP <= n; i += I8_STEP) {
        if (i + I8_STEP > b_len) fail_index_out_of_bounds(b_len, i + I8_STEP - 1);
    }
    for (; n - i >= I8_GROUP + 1; i += I8_GROUP) {
        if (i + I8_GROUP > b_len) fail_index_out_of_bounds(b_len, i + I8_GROUP - 1);
    }
    for (; i < n; ++i) {
        if (i >= b_len) fail_index_out_of_bounds(b_len, i);
    }
}

// Sum of the eight i32 lanes, wrapping (lane additions wrap modulo 2^32 in any order).
__attribute__((target("avx2"))) inline std::uint32_t sum_i32_lanes(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(s));
}

// Sixteen codes of a and of b sign-extended to 16 bits; each 16-bit product is exact
// (|p| <= 16384) and madd adds pairs of them in 32 bits.
__attribute__((target("avx2"))) inline __m256i madd_i8x16(const std::int8_t* a, const std::int8_t* b) {
    const __m256i av = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)));
    const __m256i bv = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
    return _mm256_madd_epi16(av, bv);
}

}  // namespace

std::int32_t dot_i8_scalar(const std::int8_t* a, std::size_t n, const std::int8_t* b, std::size_t b_len) {
    check_second_length(n, b_len);
    std::uint32_t s = 0;
    for (std::size_t i = 0; i < n; ++i) {
        s += static_cast<std::uint32_t>(static_cast<std::int32_t>(a[i]) * static_cast<std::int32_t>(b[i]));
    }
    return static_cast<std::int32_t>(s);
}

__attribute__((target("avx2"))) std::int32_t dot_i8_avx2(const std::int8_t* a, std::size_t n, const std::int8_t* b,
                                                          std::size_t b_len) {
    check_i8_length(n, b_len);
    std::size_t i = 0;
    __m256i acc = _mm256_setzero_si256();
    for (; i + I8_STEP <= n; i += I8_STEP) {
        acc = _mm256_add_epi32(acc, madd_i8x16(a + i, b + i));
        acc = _mm256_add_epi32(acc, madd_i8x16(a + i + I8_GROUP, b + i + I8_GROUP));
    }
    for (; n - i >= I8_GROUP + 1; i += I8_GROUP) acc = _mm256_add_epi32(acc, madd_i8x16(a + i, b + i));
    std::uint32_t s = sum_i32_lanes(acc);
    for (; i < n; ++i) {
        s += static_cast<std::uint32_t>(static_cast<std::int32_t>(a[i]) * static_cast<std::int32_t>(b[i]));
    }
    return static_cast<std::int32_t>(s);
}

__attribute__((target("avx2,fma"))) float sqeuclidean_u8_table_avx2(const float* q, std::size_t n,
                                                                      const std::uint8_t* codes,
                                                                      std::size_t codes_len, const float* table) {
    const std::size_t covered = n - n % 8;
    check_second_length_blocked(n, codes_len, covered, 8);
    __m256 acc = _mm256_setzero_ps();
    for (std::size_t i = 0; i < covered; i += 8) {
        const __m128i c8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + i));
        const __m256i idx = _mm256_cvtepu8_epi32(c8);
        const __m256 t = _mm256_i32gather_ps(table, idx, 4);
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(q + i), t);
        acc = _mm256_fmadd_ps(d, d, acc);
    }
    float r = reduce_eight_lanes(acc);
    for (std::size_t i = covered; i < n; ++i) {
        const float d = q[i] - table[codes[i]];
        r = r + d * d;
    }
    return r;
}

}  // namespace quelm
