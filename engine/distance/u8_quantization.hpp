#pragma once
// Global 8-bit quantization of a float32 matrix: one minimum and one step for every
// element, a 256-entry decode table, and the squared distance from a float row to a
// coded row decoded through the table. The float side is the query, the coded side
// the stored vector.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/python_error.hpp"
#include "core/strided_array.hpp"

namespace quelm {

// The step never goes below this range / 255, so a constant matrix still decodes.
inline constexpr float U8_MIN_RANGE = 1e-12f;

struct U8Quantization {
    float min = 0.0f;
    float step = 0.0f;
    std::array<float, 256> table{};   // entry c = float(c) * step + min, two roundings
    std::vector<std::uint8_t> codes;  // rows x cols, row-major
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;

    const std::uint8_t* code_row(std::uint64_t r) const {
        check_index(r, rows);
        return codes.data() + static_cast<std::size_t>(r * cols);
    }
};

// The code of x: round((x - min) / step) half away from zero, clamped to 0..255; a
// NaN quotient gives 0.
std::uint8_t u8_code(float x, float min, float step);

// min and max over every element (NaN elements left out), step = max(max - min,
// U8_MIN_RANGE) / 255 (a NaN range takes U8_MIN_RANGE), the table and the codes.
U8Quantization quantize_u8(const StridedArray<float>& data);

// Σ (q_i − table[codes_i])² with one f32 accumulator in index order, each difference
// and square rounded. codes must hold n values.
float sqeuclidean_u8_table_portable(const float* q, std::size_t n, const std::uint8_t* codes, std::size_t codes_len,
                                    const float* table);

// The AVX2 form when the processor has AVX2 and FMA, else the portable one.
float sqeuclidean_u8_table(const float* q, std::size_t n, const std::uint8_t* codes, std::size_t codes_len,
                           const float* table);

// Quantizes data once, then for each pair p the distance from float row pairs_i[p] to
// coded row pairs_j[p]. Checks, in order: equal pair counts; then each pair just
// before its distance (negative pairs_i, negative pairs_j, either beyond the rows).
// The first failure is the result; no partial distances are returned.
Fallible<std::vector<float>> u8_pair_distances(const StridedArray<float>& data,
                                               const StridedArray<std::int32_t>& pairs_i,
                                               const StridedArray<std::int32_t>& pairs_j);

}  // namespace quelm
