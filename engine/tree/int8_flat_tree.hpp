#pragma once
// A search tree whose hyperplanes are stored as one signed 8-bit code per value plus
// one scale per node: about a quarter of the float storage, and descended with the
// query's own int8 codes.
#include <cstdint>
#include <vector>

#include "core/seeded_generator.hpp"
#include "tree/flat_tree.hpp"
#include "tree/leaf_range.hpp"
#include "tree/tree_descent.hpp"

namespace quelm {

inline constexpr int INT8_CODE_MAX = 127;

struct Int8TreeCodes {
    std::vector<std::int8_t> codes;  // one row of dim codes per complete hyperplane row
    std::vector<float> scales;       // one per row
};

struct Int8FlatTree {
    std::vector<std::int8_t> codes;  // node_count x dim; code x scale approximates the hyperplane
    std::vector<float> scales;       // node_count; 0 for an all-zero row
    std::vector<float> offsets;
    std::vector<ChildPair> children;
    std::vector<std::int32_t> leaf_indices;
    std::uint64_t dim = 0;
    std::uint64_t node_count = 0;

    Int8FlatTree() = default;
    Int8FlatTree(Int8FlatTree&&) noexcept = default;
    Int8FlatTree& operator=(Int8FlatTree&&) noexcept = default;
    Int8FlatTree(const Int8FlatTree&) = delete;
    Int8FlatTree& operator=(const Int8FlatTree&) = delete;

    // Margin of node `node` for a query given as dim codes and their scale.
    float margin(std::uint64_t node, const std::int8_t* query_codes, float query_scale) const;

    // As FlatTree::search_leaves, with margins from margin().
    std::uint64_t search_leaves(const std::int8_t* query_codes, float query_scale, SeededGenerator& generator,
                                std::uint64_t leaf_budget, std::vector<TreeQueueEntry>& queue,
                                std::vector<LeafRange>& ranges) const;
};

// Codes and scales of every complete hyperplane row of `tree`. dim 0 is an internal
// failure ("chunk size must be non-zero").
Int8TreeCodes quantize_tree_int8(const FlatTree& tree);

// Quantizes `tree`, moves its offsets, children and leaf ids over and releases its
// hyperplanes.
Int8FlatTree make_int8_flat_tree(FlatTree&& tree);

}  // namespace quelm
