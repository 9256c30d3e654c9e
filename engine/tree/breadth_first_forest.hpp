#pragma once
// Level-by-level forest builder for builds that keep no trees. Up to
// MAX_TREE_BATCH_WIDTH trees grow together: per level, one sequential pass chooses
// every node's hyperplane, one parallel pass over the points reads each data row once
// for all trees of the batch, and one parallel pass over the trees partitions them.
// Every random choice comes from a seed owned by a node, so the leaves depend on
// neither the pool's thread count nor the batch width.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/seeded_generator.hpp"
#include "tree/forest_leaves.hpp"

namespace quelm {

inline constexpr std::uint64_t MAX_TREE_BATCH_WIDTH = 8;

// Child node seeds are splitmix64(parent seed ^ constant).
inline constexpr std::uint64_t LEFT_CHILD_SEED_XOR = 0x94D049BB133111EBull;
inline constexpr std::uint64_t RIGHT_CHILD_SEED_XOR = 0xD1B54A32D192ED03ull;

// Leaves of n_trees trees: trees in seed order, each tree's leaves level by level
// (left before right within a level). Draws exactly n_trees next_u64 values from
// `generator` (the tree seeds), nothing else. data holds n_points x dim f32 values,
// row-major; its length must equal n_points * dim. tree_batch_width must be in 1..=8.
ForestLeaves build_leaf_forest_breadth_first(std::span<const float> data, std::uint64_t n_points,
                                             std::uint64_t dim, std::uint64_t n_trees, std::uint64_t leaf_size,
                                             SeededGenerator& generator, bool angular_trees,
                                             std::uint64_t max_depth, std::uint64_t tree_batch_width);

// The dot product of one row (dim values) with each of up to 8 normals in one pass
// over the row; out[i] equals tree_dot_avx2(row, normals[i]) bit for bit. A null
// normal, and every slot at or beyond `count`, gives 0. Needs AVX2 and FMA.
void margins8_avx2(const float* row, std::size_t dim, const float* const* normals, std::size_t count,
                   float out[8]);

}  // namespace quelm
