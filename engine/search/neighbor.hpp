#pragma once
// One search entry and the order that every heap of a query relies on.
#include <cmath>
#include <cstdint>

namespace quelm {

// A vertex (a layout position, always below 2^31) and its distance to the query in the
// kernel's internal units (any f32, NaN and infinities included).
struct Neighbor {
    float distance = 0.0f;
    std::uint32_t id = 0;

    friend bool operator==(const Neighbor&, const Neighbor&) = default;
};

// Strict order of entries, "a is nearer than b": numbers by value (-0.0 equals +0.0,
// +inf above every finite value), every NaN above every number and NaNs equal among
// themselves; equal distances fall back to the smaller id. No two entries of one search
// are equal, because a vertex is evaluated at most once.
inline bool neighbor_less(Neighbor a, Neighbor b) {
    if (a.distance < b.distance) return true;
    if (a.distance > b.distance) return false;
    const bool a_nan = std::isnan(a.distance);
    const bool b_nan = std::isnan(b.distance);
    if (a_nan != b_nan) return b_nan;
    return a.id < b.id;
}

}  // namespace quelm
