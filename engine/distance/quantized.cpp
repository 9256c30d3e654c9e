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

// Sum of the eight i32 lanes. Within one block of I8_FLUSH_SPAN positions the lane
// total is below 2^31, so the wrapping additions give it exactly.
__attribute__((target("avx2"))) inline std::int32_t sum_i32_lanes(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s);
}

static_assert(I8_FLUSH_SPAN % I8_STEP == 0);
// One block of products plus the last group of 16 and the scalar tail must fit in i32.
static_assert((I8_FLUSH_SPAN + I8_STEP + I8_GROUP) * 16384 < (std::uint64_t{1} << 31));

// Sixteen codes of a and of b sign-extended to 16 bits; each 16-bit product is exact
// (|p| <= 16384) and madd adds pairs of them in 32 bits.
__attribute__((target("avx2"))) inline __m256i madd_i8x16(const std::int8_t* a, const std::int8_t* b) {
    const __m256i av = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)));
    const __m256i bv = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
    return _mm256_madd_epi16(av, bv);
}

}  // namespace

std::int64_t dot_i8_scalar(const std::int8_t* a, std::size_t n, const std::int8_t* b, std::size_t b_len) {
    check_second_length(n, b_len);
    std::int64_t total = 0;
    for (std::size_t start = 0; start < n; start += I8_FLUSH_SPAN) {
        const std::size_t end = n - start > I8_FLUSH_SPAN ? start + I8_FLUSH_SPAN : n;
        std::int32_t s = 0;
        for (std::size_t i = start; i < end; ++i) s += static_cast<std::int32_t>(a[i]) * static_cast<std::int32_t>(b[i]);
        total += s;
    }
    return total;
}

__attribute__((target("avx2"))) std::int64_t dot_i8_avx2(const std::int8_t* a, std::size_t n, const std::int8_t* b,
                                                          std::size_t b_len) {
    check_i8_length(n, b_len);
    const std::size_t steps_end = n - n % I8_STEP;
    std::int64_t total = 0;
    std::size_t i = 0;
    __m256i acc = _mm256_setzero_si256();
    // Normal dimensions finish in the first block; longer rows carry each full block
    // into the 64-bit total before its lanes could wrap.
    for (;;) {
        const std::size_t block_end = steps_end - i > I8_FLUSH_SPAN ? i + I8_FLUSH_SPAN : steps_end;
        for (; i < block_end; i += I8_STEP) {
            acc = _mm256_add_epi32(acc, madd_i8x16(a + i, b + i));
            acc = _mm256_add_epi32(acc, madd_i8x16(a + i + I8_GROUP, b + i + I8_GROUP));
        }
        if (i == steps_end) break;
        total += sum_i32_lanes(acc);
        acc = _mm256_setzero_si256();
    }
    for (; n - i >= I8_GROUP + 1; i += I8_GROUP) acc = _mm256_add_epi32(acc, madd_i8x16(a + i, b + i));
    std::int32_t s = sum_i32_lanes(acc);
    for (; i < n; ++i) s += static_cast<std::int32_t>(a[i]) * static_cast<std::int32_t>(b[i]);
    return total + s;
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
