#pragma once
// The bounded push into one candidate row: a max-heap on priority of K slots (ids and
// priorities side by side in two arrays), keeping the smallest priorities with
// distinct ids. Empty slots are (-1, +inf).
#include <cstddef>
#include <cstdint>

namespace quelm {

// Rows at least this wide test presence eight ids at a time without an early exit.
inline constexpr std::size_t CANDIDATE_WIDE_PRESENCE_MIN = 16;

inline bool candidate_row_contains(const std::int32_t* ids, std::size_t K, std::int32_t u) {
    if (K < CANDIDATE_WIDE_PRESENCE_MIN) {
        for (std::size_t j = 0; j < K; ++j)
            if (ids[j] == u) return true;
        return false;
    }
    // Branch-free blocks of eight: the compiler turns them into vector compares.
    const std::size_t full = K & ~static_cast<std::size_t>(7);
    unsigned hit = 0;
    for (std::size_t j = 0; j < full; j += 8) {
        unsigned block = 0;
        for (std::size_t t = 0; t < 8; ++t) block |= static_cast<unsigned>(ids[j + t] == u);
        hit |= block;
    }
    for (std::size_t j = full; j < K; ++j) hit |= static_cast<unsigned>(ids[j] == u);
    return hit != 0;
}

// Refused when the priority is not below the root's (ties included) or u is already in
// the row, whatever its stored priority. Otherwise (u, p) replaces the root and sifts
// down; a child equal to p stays below, and of two equal children the left moves up.
inline void push_candidate(float* priorities, std::int32_t* ids, std::size_t K, std::int32_t u, float p) {
    if (K == 0) return;
    if (p >= priorities[0]) return;
    if (candidate_row_contains(ids, K, u)) return;
    std::size_t c = 0;
    for (;;) {
        priorities[c] = p;
        ids[c] = u;
        std::size_t chosen = c;
        const std::size_t left = 2 * c + 1;
        if (left < K && priorities[left] > p) chosen = left;
        if (left + 1 < K && priorities[left + 1] > priorities[chosen]) chosen = left + 1;
        if (chosen == c) return;
        priorities[c] = priorities[chosen];
        ids[c] = ids[chosen];
        c = chosen;
    }
}

}  // namespace quelm
