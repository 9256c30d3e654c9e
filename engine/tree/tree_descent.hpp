#pragma once
// Tree descent: one query turned into the leaves of one search tree that most likely
// hold its neighbours. A leaf budget of 1 walks a single root-to-leaf path; a larger
// budget runs a best-first search over the far sides, ordered by the largest margin
// crossed. The descent itself lives on FlatTree and Int8FlatTree (search_leaves); this
// header holds the caller-owned queue entry shared by both.
#include <bit>
#include <cstdint>

namespace quelm {

// One pending subtree of the best-first search: the largest |margin| crossed to the
// far side on its path from the root (0 on the all-near path), and its node.
struct TreeQueueEntry {
    float bound = 0.0f;
    std::uint64_t node = 0;
};

// Key of the IEEE-754 total order of f32, compared as a signed integer.
inline std::int32_t total_order_key(float value) {
    const std::int32_t bits = std::bit_cast<std::int32_t>(value);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

}  // namespace quelm
