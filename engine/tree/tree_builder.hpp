#pragma once
// Depth-first random-projection tree builder. Every random choice of one tree comes
// from that tree's own generator, in recursion order, so a tree is reproducible from
// its seed. Flat mode records the whole tree; leaves-only mode records only the
// leaves' id lists. Both make the same draws and the same splits.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/seeded_generator.hpp"
#include "tree/flat_tree.hpp"

namespace quelm {

// Depth at which every node becomes a leaf in engine builds.
inline constexpr std::uint64_t MAX_TREE_DEPTH = 200;

// The id of a flat tree's next node when node_count nodes are recorded. Node ids are
// i32 in the flat format; past 2^31 - 1 nodes (more than 2^30 points with leaves of
// one point) an id would wrap negative and read as a leaf, so the tree is refused
// with an internal failure instead.
std::int32_t flat_node_id(std::uint64_t node_count);

// Hyperplane attempts per node before the random halving fallback.
inline constexpr int MAX_SPLIT_ATTEMPTS = 8;

struct TreeBuilder {
    // Flat mode arrays.
    std::vector<float> hyperplanes;
    std::vector<float> offsets;
    std::vector<ChildPair> children;
    std::vector<std::int32_t> leaf_indices;
    // Leaves-only mode: one id list per leaf, in creation order.
    std::vector<std::vector<std::int32_t>> leaves;

    std::span<const float> data;  // n_points x dim, row-major, read only
    std::uint64_t dim = 0;
    std::uint64_t leaf_size = 0;
    std::uint64_t max_depth = MAX_TREE_DEPTH;
    bool angular_trees = false;
    bool flat_mode = true;

    // One node's candidate normal, reused by every attempt of every node: a node no
    // longer needs it once its split is chosen (flat mode has copied it by then).
    std::vector<float> normal;
};

// Builds one tree over points 0..n_points-1 of data (n_points x dim, row-major).
FlatTree build_flat_tree(std::span<const float> data, std::uint64_t n_points, std::uint64_t dim,
                         std::uint64_t leaf_size, SeededGenerator& generator, bool angular_trees,
                         std::uint64_t max_depth);

// Fails unless data holds n_points rows of dim values.
void check_data_rows(std::span<const float> data, std::uint64_t n_points, std::uint64_t dim);

// The id list 0..n_points-1 as i32 (refuses more than i32::MAX points).
std::vector<std::int32_t> make_point_ids(std::uint64_t n_points);

// Builds a tree over a copy of `ids` into `builder`; `ids` is left unchanged.
void make_tree(TreeBuilder& builder, std::span<const std::int32_t> ids, SeededGenerator& generator);

// Builds the subtree of the node whose points are `ids`, permuting them in place.
// Returns the node's id in flat mode, -1 in leaves-only mode.
std::int32_t make_tree_recursive(TreeBuilder& builder, std::span<std::int32_t> ids, std::uint64_t depth,
                                 SeededGenerator& generator);

}  // namespace quelm
