#pragma once
// The portable summation order shared by the portable dot, squared-difference and
// absolute-difference sums: groups of four added left to right into one accumulator,
// then the remaining terms one by one. Changing it changes results bit for bit.
#include <cstddef>

namespace quelm {

template <class Term>
inline float four_term_sum(std::size_t n, Term term) {
    float acc = 0.0f;
    const std::size_t whole = n - n % 4;
    for (std::size_t i = 0; i < whole; i += 4) {
        acc = acc + (((term(i) + term(i + 1)) + term(i + 2)) + term(i + 3));
    }
    for (std::size_t i = whole; i < n; ++i) acc = acc + term(i);
    return acc;
}

}  // namespace quelm
