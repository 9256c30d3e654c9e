#pragma once
// Arithmetic whose C++ default is undefined or silently wrong for sizes and values
// that a user can choose.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/internal_failure.hpp"

namespace quelm {

// a * b, or the internal failure "capacity overflow".
inline std::size_t checked_mul(std::size_t a, std::size_t b) {
    std::size_t r;
    if (__builtin_mul_overflow(a, b, &r)) fail_capacity_overflow();
    return r;
}

inline std::size_t checked_add(std::size_t a, std::size_t b) {
    std::size_t r;
    if (__builtin_add_overflow(a, b, &r)) fail_capacity_overflow();
    return r;
}

// Byte size of `count` elements of T; fails like an allocation request that cannot
// be expressed in the address space.
template <class T>
inline std::size_t checked_bytes(std::size_t count) {
    std::size_t bytes = checked_mul(count, sizeof(T));
    if (bytes > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max())) fail_capacity_overflow();
    return bytes;
}

// Float to u64 with saturation: NaN and negatives give 0, values at or above 2^64
// give 2^64 - 1, otherwise truncation toward zero. A plain cast is undefined outside
// the range.
inline std::uint64_t saturating_f32_to_u64(float x) {
    if (!(x > 0.0f)) return 0;
    if (x >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

inline std::uint64_t saturating_f64_to_u64(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

// 32-bit sums that wrap modulo 2^32: accumulate unsigned, reinterpret at the end.
inline std::int32_t wrapping_add_i32(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

inline std::int32_t wrapping_mul_i32(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

}  // namespace quelm
