#pragma once
// Bounds rules of the vector primitives for a second vector (or code row) shorter
// than the first. Every check runs before the first load, so nothing beyond the
// shorter vector is ever read.
#include <cstddef>

#include "core/internal_failure.hpp"

namespace quelm {

// Portable forms index position by position; the first position out of range is
// the shorter length itself.
inline void check_second_length(std::size_t n, std::size_t y_len) {
    if (y_len < n) fail_index_out_of_bounds(y_len, y_len);
}

// Vector forms load [0, covered) in blocks of `width` values and the rest position
// by position. A block is checked on its last position, so the reported index is the
// last position of the first block that does not fit, or the first tail position
// beyond the vector. `covered` is a multiple of `width`.
inline void check_second_length_blocked(std::size_t n, std::size_t y_len, std::size_t covered,
                                        std::size_t width) {
    if (y_len >= n) return;
    if (y_len < covered) fail_index_out_of_bounds(y_len, (y_len / width) * width + (width - 1));
    fail_index_out_of_bounds(y_len, y_len);
}

}  // namespace quelm
