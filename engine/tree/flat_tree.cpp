/*
 * Collects the leaf ranges of a flat tree, rewrites leaf ids through a lookup table, deep-copies a
 * tree, and turns a list of trees into the id lists of a forest. flat_forest_leaves calls
 * leaf_ranges from the root, so each tree's leaves come out in node order. It then bounds-checks
 * every range against that tree's leaf_indices before copying its ids.
 */
#include "tree/flat_tree.hpp"

#include "core/internal_failure.hpp"

namespace quelm {

void FlatTree::leaf_ranges(std::uint64_t node, std::vector<LeafRange>& out) const {
    // The left subtree by recursion, the right child by the loop: the recursion depth
    // stays within the tree's depth.
    for (;;) {
        check_index(node, children.size());
        const ChildPair c = children[node];
        if (c.first <= 0) {
            out.push_back(leaf_range_of(c));
            return;
        }
        leaf_ranges(static_cast<std::uint64_t>(c.first), out);
        // Internal ids are positive, because the root is 0 and every child is numbered after its
        // parent in pre-order, so the casts keep the value.
        node = static_cast<std::uint64_t>(static_cast<std::int64_t>(c.second));
    }
}

void FlatTree::renumber_leaves(std::span<const std::uint64_t> table) {
    for (std::int32_t& id : leaf_indices) {
        const auto index = static_cast<std::uint64_t>(static_cast<std::int64_t>(id));
        check_index(index, table.size());
        id = static_cast<std::int32_t>(static_cast<std::uint32_t>(table[index]));
    }
}

FlatTree clone_flat_tree(const FlatTree& tree) {
    FlatTree copy;
    copy.hyperplanes = tree.hyperplanes;
    copy.offsets = tree.offsets;
    copy.children = tree.children;
    copy.leaf_indices = tree.leaf_indices;
    copy.dim = tree.dim;
    copy.node_count = tree.node_count;
    return copy;
}

ForestLeaves flat_forest_leaves(const std::vector<FlatTree>& trees) {
    ForestLeaves leaves;
    std::vector<LeafRange> ranges;
    for (const FlatTree& tree : trees) {
        // Cleared per tree, because each range indexes only the current tree's leaf_indices.
        ranges.clear();
        tree.leaf_ranges(0, ranges);
        const std::uint64_t len = tree.leaf_indices.size();
        for (const LeafRange& r : ranges) {
            // A pair stored as (-5, -3) gives start 5 > end 3; it is reported here instead of
            // forming a reversed iterator range.
            if (r.start > r.end) fail_index_out_of_bounds(r.end, r.start);
            if (r.end > len) fail_index_out_of_bounds(len, r.end);
            leaves.emplace_back(tree.leaf_indices.begin() + static_cast<std::ptrdiff_t>(r.start),
                                tree.leaf_indices.begin() + static_cast<std::ptrdiff_t>(r.end));
        }
    }
    return leaves;
}

}  // namespace quelm
