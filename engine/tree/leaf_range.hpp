#pragma once
// A leaf's span of positions in a tree's leaf_indices: [start, end).
#include <cstdint>

namespace quelm {

struct LeafRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    friend bool operator==(const LeafRange&, const LeafRange&) = default;
};

}  // namespace quelm
