/*
 * Builds one random-projection tree depth-first by recursively splitting a working array of point
 * ids in place. Each internal node picks two distinct random points and derives a hyperplane from
 * them into the shared scratch normal. The ids are then partitioned by margin sign; if no attempt
 * leaves both sides non-empty, the ids are shuffled and halved. In flat mode every node appends
 * its normal, offset and child pair, so node ids follow pre-order; otherwise only the leaves' id
 * lists are kept.
 */
#include "tree/tree_builder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/checked_arithmetic.hpp"
#include "core/internal_failure.hpp"
#include "tree/tree_dot.hpp"

namespace quelm {
namespace {

const float* row_of(const TreeBuilder& b, std::int32_t id) {
    return b.data.data() + static_cast<std::size_t>(id) * b.dim;
}

// Fills b.normal and returns the offset of the plane between l and r.
float euclidean_hyperplane(TreeBuilder& b, const float* l, const float* r) {
    const std::size_t dim = b.dim;
    float* h = b.normal.data();
    // The normal is r - l and the offset is -(r - l)·(r + l)/2, so the midpoint has margin 0.
    // Example: l=(0,0) and r=(2,0) give h=(1,0) and offset -1, so (1,0) lies on the plane.
    float sum = 0.0f;
    float sq = 0.0f;
    for (std::size_t i = 0; i < dim; ++i) {
        const float d = r[i] - l[i];
        h[i] = d;
        sum = sum + ((r[i] + l[i]) * d) * 0.5f;
        sq = sq + d * d;
    }
    const float norm = std::sqrt(sq);
    if (norm > SPLIT_EPSILON) {
        const float inv = 1.0f / norm;
        for (std::size_t i = 0; i < dim; ++i) h[i] = h[i] * inv;
        return (-sum) * inv;
    }
    // Short or NaN norm: the difference itself, offset 0.
    return 0.0f;
}

float angular_hyperplane(TreeBuilder& b, const float* l, const float* r) {
    const std::size_t dim = b.dim;
    float* h = b.normal.data();
    const float nl = std::sqrt(tree_dot(l, dim, l, dim));
    // An almost-zero endpoint gives an all-zero normal, so every margin is 0.
    if (nl < SPLIT_EPSILON) {
        std::fill(h, h + dim, 0.0f);
        return 0.0f;
    }
    const float nr = std::sqrt(tree_dot(r, dim, r, dim));
    if (nr < SPLIT_EPSILON) {
        std::fill(h, h + dim, 0.0f);
        return 0.0f;
    }
    // The difference of the two unit vectors gives a plane through the origin that bisects the
    // angle between l and r, so the offset stays 0.
    for (std::size_t i = 0; i < dim; ++i) h[i] = r[i] / nr - l[i] / nl;
    const float nh = std::sqrt(tree_dot(h, dim, h, dim));
    if (nh > SPLIT_EPSILON) {
        for (std::size_t i = 0; i < dim; ++i) h[i] = h[i] / nh;
    }
    return 0.0f;
}

// Partitions ids by the side of b.normal / offset: left part first. Returns its size.
std::size_t partition_slice(const TreeBuilder& b, std::span<std::int32_t> ids, float offset,
                            SeededGenerator& g) {
    const float* h = b.normal.data();
    const std::size_t dim = b.dim;
    std::size_t i = 0;
    std::size_t end = ids.size();
    // A right-side id is swapped to the shrinking tail, and the id swapped in is examined at the
    // same i. Every id is visited once and ids[0, i) ends up on the left; order within a side is
    // not kept.
    while (i < end) {
        const float m = tree_dot(row_of(b, ids[i]), dim, h, dim) + offset;
        bool right;
        // Each margin within SPLIT_EPSILON of the plane consumes one coin flip, so later draws
        // depend on how many points lie near the plane.
        if (std::fabs(m) < SPLIT_EPSILON) {
            right = g.coin_flip();
        } else {
            // A NaN margin goes right, without a draw.
            right = !(m < 0.0f);
        }
        if (right) {
            std::swap(ids[i], ids[end - 1]);
            --end;
        } else {
            ++i;
        }
    }
    return i;
}

bool all_finite(const float* h, std::size_t dim) {
    for (std::size_t i = 0; i < dim; ++i) {
        if (!std::isfinite(h[i])) return false;
    }
    return true;
}

std::int32_t next_node_id(const TreeBuilder& b) { return flat_node_id(b.children.size()); }

std::int32_t record_leaf(TreeBuilder& b, std::span<std::int32_t> ids) {
    // In leaf-list mode the -1 returned here is never stored, because children are written only in
    // flat mode. In flat mode a leaf gets a zero hyperplane row and a zero offset. Example: a leaf
    // of 3 ids after 5 stored ids is encoded as (-5, -8).
    if (!b.flat_mode) {
        b.leaves.emplace_back(ids.begin(), ids.end());
        return -1;
    }
    const std::int32_t v = next_node_id(b);
    const auto start = static_cast<std::int32_t>(b.leaf_indices.size());
    const auto end = static_cast<std::int32_t>(b.leaf_indices.size() + ids.size());
    b.leaf_indices.insert(b.leaf_indices.end(), ids.begin(), ids.end());
    b.hyperplanes.resize(b.hyperplanes.size() + b.dim, 0.0f);
    b.offsets.push_back(0.0f);
    b.children.push_back(ChildPair{-start, -end});
    return v;
}

}  // namespace

std::int32_t flat_node_id(std::uint64_t node_count) {
    if (node_count > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        fail_assertion("flat tree node ids fit in i32");
    return static_cast<std::int32_t>(node_count);
}

void check_data_rows(std::span<const float> data, std::uint64_t n_points, std::uint64_t dim) {
    // Rows are read without further checks once this holds.
    const std::uint64_t needed = checked_mul(n_points, dim);
    if (needed > data.size()) fail_index_out_of_bounds(data.size(), needed);
}

std::vector<std::int32_t> make_point_ids(std::uint64_t n_points) {
    // Ids are i32 and leaf ranges are stored negated as i32.
    if (n_points > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        fail_assertion("n_points <= i32::MAX as usize");
    std::vector<std::int32_t> ids(n_points);
    for (std::uint64_t i = 0; i < n_points; ++i) ids[i] = static_cast<std::int32_t>(i);
    return ids;
}

std::int32_t make_tree_recursive(TreeBuilder& b, std::span<std::int32_t> ids, std::uint64_t depth,
                                 SeededGenerator& g) {
    const std::size_t n = ids.size();
    const std::uint64_t leaf_limit = std::max<std::uint64_t>(b.leaf_size, 1);
    // leaf_size 0 counts as 1. A slice becomes a leaf when it has at most leaf_limit ids or depth
    // has reached max_depth, so max_depth 0 yields a single leaf.
    if (!(leaf_limit < n && depth < b.max_depth)) return record_leaf(b, ids);

    std::size_t k = 0;
    float offset = 0.0f;
    bool split = false;
    for (int attempt = 0; attempt < MAX_SPLIT_ATTEMPTS && !split; ++attempt) {
        const std::uint64_t li = g.uniform_index(n);
        // Here n >= 2 because n > leaf_limit >= 1, so a second, distinct index exists.
        std::uint64_t ri = g.uniform_index(n);
        while (ri == li) ri = g.uniform_index(n);
        const float* l = row_of(b, ids[li]);
        const float* r = row_of(b, ids[ri]);
        offset = b.angular_trees ? angular_hyperplane(b, l, r) : euclidean_hyperplane(b, l, r);
        // A non-finite offset or normal skips partitioning, and that attempt still counts against
        // MAX_SPLIT_ATTEMPTS.
        if (!std::isfinite(offset)) continue;
        if (!all_finite(b.normal.data(), b.dim)) continue;
        k = partition_slice(b, ids, offset, g);
        split = k != 0 && k != n;
    }
    if (!split) {
        // Random halving: Fisher-Yates from the end, then cut in the middle.
        for (std::size_t i = n - 1; i >= 1; --i) {
            const std::uint64_t j = g.uniform_index(i + 1);
            std::swap(ids[i], ids[j]);
        }
        k = n / 2;
        // With n >= 2 the unsigned loop above ends after i = 1 and never wraps. The node then
        // stores a zero normal and offset 0 instead of the last rejected attempt.
        std::fill(b.normal.begin(), b.normal.end(), 0.0f);
        offset = 0.0f;
    }

    std::int32_t v = -1;
    if (b.flat_mode) {
        // The node is recorded before its children so ids come out in pre-order.
        v = next_node_id(b);
        b.hyperplanes.insert(b.hyperplanes.end(), b.normal.begin(), b.normal.end());
        b.offsets.push_back(offset);
        b.children.push_back(ChildPair{0, 0});
    }
    const std::int32_t lc = make_tree_recursive(b, ids.subspan(0, k), depth + 1, g);
    const std::int32_t rc = make_tree_recursive(b, ids.subspan(k), depth + 1, g);
    // Filled in only after both subtrees are built, because their ids are known only then.
    if (b.flat_mode) b.children[static_cast<std::size_t>(v)] = ChildPair{lc, rc};
    return v;
}

void make_tree(TreeBuilder& builder, std::span<const std::int32_t> ids, SeededGenerator& generator) {
    // Works on a copy, so the caller's ids keep their order; the scratch normal is released
    // afterwards.
    std::vector<std::int32_t> working(ids.begin(), ids.end());
    builder.normal.assign(builder.dim, 0.0f);
    make_tree_recursive(builder, working, 0, generator);
    builder.normal = std::vector<float>();
}

FlatTree build_flat_tree(std::span<const float> data, std::uint64_t n_points, std::uint64_t dim,
                         std::uint64_t leaf_size, SeededGenerator& generator, bool angular_trees,
                         std::uint64_t max_depth) {
    check_data_rows(data, n_points, dim);
    std::vector<std::int32_t> ids = make_point_ids(n_points);
    TreeBuilder builder;
    builder.data = data;
    builder.dim = dim;
    builder.leaf_size = leaf_size;
    builder.max_depth = max_depth;
    builder.angular_trees = angular_trees;
    builder.flat_mode = true;
    make_tree(builder, ids, generator);
    FlatTree tree;
    tree.hyperplanes = std::move(builder.hyperplanes);
    tree.offsets = std::move(builder.offsets);
    tree.children = std::move(builder.children);
    tree.leaf_indices = std::move(builder.leaf_indices);
    tree.dim = dim;
    tree.node_count = tree.children.size();
    return tree;
}

}  // namespace quelm
