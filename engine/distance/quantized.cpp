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

// Sum of the eight i32 lanes, wrapping.
__attribute__((target("avx2"))) inline std::uint32_t sum_i32_lanes(__m256i v) {
    alignas(32) std::uint32_t l[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(l), v);
    std::uint32_t s = 0;
    for (int k = 0; k < 8; ++k) s += l[k];
    return s;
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
        const __m256i av = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
        const __m256i bv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
        const __m256i a_lo = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(av));
        const __m256i a_hi = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(av, 1));
        const __m256i b_lo = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(bv));
        const __m256i b_hi = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(bv, 1));
        // Each 16-bit product is exact (|p| <= 16384) and a pair sums to at most 32768,
        // which madd forms in 32 bits.
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(a_lo, b_lo));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(a_hi, b_hi));
    }
    std::uint32_t s = sum_i32_lanes(acc);
    for (; n - i >= I8_GROUP + 1; i += I8_GROUP) {
        const __m256i av = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
        const __m256i bv = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
        s += sum_i32_lanes(_mm256_madd_epi16(av, bv));
    }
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
