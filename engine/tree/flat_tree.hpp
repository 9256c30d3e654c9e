#pragma once
// One random-projection tree as flat arrays. Nodes are numbered in depth-first
// pre-order (root 0, a node before its subtrees, left subtree before right). An
// internal node stores its children's ids; a leaf stores (-start, -end), its range of
// leaf_indices, so a node is a leaf exactly when its first value is <= 0 (the first
// leaf starts at 0). The same encoding is handed out to Python, so it is a format.
#include <cstdint>
#include <span>
#include <vector>

#include "core/seeded_generator.hpp"
#include "tree/forest_leaves.hpp"
#include "tree/leaf_range.hpp"
#include "tree/tree_descent.hpp"

namespace quelm {

// Children of one node: (left, right) ids for an internal node, (-start, -end) for a
// leaf.
struct ChildPair {
    std::int32_t first = 0;
    std::int32_t second = 0;

    friend bool operator==(const ChildPair&, const ChildPair&) = default;
};

// The range of a leaf from its children pair: each value negated as i32 (wrapping),
// then widened.
inline LeafRange leaf_range_of(ChildPair c) {
    const auto start = static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(c.first));
    const auto end = static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(c.second));
    return LeafRange{static_cast<std::uint64_t>(static_cast<std::int64_t>(start)),
                     static_cast<std::uint64_t>(static_cast<std::int64_t>(end))};
}

struct FlatTree {
    std::vector<float> hyperplanes;  // node_count x dim, row-major; zero for leaves
    std::vector<float> offsets;      // node_count
    std::vector<ChildPair> children;  // node_count
    std::vector<std::int32_t> leaf_indices;
    std::uint64_t dim = 0;
    std::uint64_t node_count = 0;

    FlatTree() = default;
    FlatTree(FlatTree&&) noexcept = default;
    FlatTree& operator=(FlatTree&&) noexcept = default;
    // A tree is moved between owners; a second copy is made only by clone_flat_tree.
    FlatTree(const FlatTree&) = delete;
    FlatTree& operator=(const FlatTree&) = delete;

    // Appends the ranges of all leaves of the subtree rooted at `node`, in node order.
    void leaf_ranges(std::uint64_t node, std::vector<LeafRange>& out) const;

    // Replaces every leaf id x by the low 32 bits of table[x] (x sign-extended, so a
    // negative id is out of range), in array order.
    void renumber_leaves(std::span<const std::uint64_t> table);

    // Leaves for one query (dim values): empties `queue` and `ranges`, appends up to
    // `leaf_budget` leaf ranges to `ranges`. Ties draw one coin flip from `generator`.
    // Returns the number of internal nodes whose margin was computed.
    std::uint64_t search_leaves(const float* query, SeededGenerator& generator, std::uint64_t leaf_budget,
                                std::vector<TreeQueueEntry>& queue, std::vector<LeafRange>& ranges) const;
};

// Deep copy; each array is copied into storage of exactly its length.
FlatTree clone_flat_tree(const FlatTree& tree);

// The leaves of every tree as id lists: trees in list order, leaves in node order.
ForestLeaves flat_forest_leaves(const std::vector<FlatTree>& trees);

}  // namespace quelm
