#pragma once
// Primitives over quantized rows: the exact int8 dot product and the squared
// distance from an f32 query to u8 codes decoded through a 256-entry table.
#include <cstddef>
#include <cstdint>

#include "distance/cpu_features.hpp"

namespace quelm {

// Σ a_i·b_i as an exact integer for every n. The products are summed in 32-bit lanes
// over blocks of I8_FLUSH_SPAN positions, too short to wrap even with -128 codes, and
// each block is carried into a 64-bit total. Needs AVX2 only. b must hold n values.
std::int64_t dot_i8_avx2(const std::int8_t* a, std::size_t n, const std::int8_t* b, std::size_t b_len);

// The portable integer sum, blocked the same way; equal to dot_i8_avx2 for every input.
std::int64_t dot_i8_scalar(const std::int8_t* a, std::size_t n, const std::int8_t* b, std::size_t b_len);

inline std::int64_t dot_i8(const std::int8_t* a, std::size_t n, const std::int8_t* b, std::size_t b_len) {
    if (CpuFeatures::has_avx2()) return dot_i8_avx2(a, n, b, b_len);
    return dot_i8_scalar(a, n, b, b_len);
}

// Positions summed in 32 bits before the carry into 64 bits. A product is at most
// 2^14 in magnitude (-128 · -128), so a block sums to at most 2^30 even in one lane,
// and the eight AVX2 lanes of a block together stay below 2^31 as well.
inline constexpr std::size_t I8_FLUSH_SPAN = std::size_t{1} << 16;

// Σ (q_i − table[codes_i])², eight lanes with FMA over gathered table values, reduced
// ((0+4)+(1+5))+((2+6)+(3+7)), then a tail of rounded differences and squares. table
// holds 256 values; codes must hold n values. Needs AVX2 and FMA.
float sqeuclidean_u8_table_avx2(const float* q, std::size_t n, const std::uint8_t* codes, std::size_t codes_len,
                                const float* table);

}  // namespace quelm
