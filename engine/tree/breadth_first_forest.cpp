#include "tree/breadth_first_forest.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/checked_arithmetic.hpp"
#include "core/internal_failure.hpp"
#include "core/worker_pool.hpp"
#include "distance/cpu_features.hpp"
#include "tree/tree_dot.hpp"

namespace quelm {

namespace {

// node_of_point value of a point that already sits in a leaf.
constexpr std::uint64_t IN_LEAF = std::numeric_limits<std::uint64_t>::max();

// Points per side-pass task: enough rows to amortise scheduling, small enough to
// balance the last level where most points are already in leaves.
constexpr std::size_t SIDE_PASS_GRAIN = 512;

// Hyperplanes per task of the hyperplane pass.
constexpr std::size_t HYPERPLANE_GRAIN = 32;

struct TreeFrontierNode {
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t depth;
    std::uint64_t seed;
};

// The split chosen for one frontier node. The node's seed is copied in so that the
// side pass finds everything it needs for a point in one record.
struct NodeHyperplane {
    const float* normal;  // null: the node does not split
    float offset;
    std::uint64_t seed;
};

struct TreeBuildState {
    std::vector<std::int32_t> point_ids;
    std::vector<std::uint64_t> node_of_point;
    std::vector<TreeFrontierNode> frontier;
    std::vector<NodeHyperplane> node_hyperplanes;
    // dim values per tried node of the current level; node_hyperplanes point into it.
    std::vector<float> normal_storage;
    std::vector<std::vector<std::int32_t>> leaves;
    // Split-pass scratch, one entry per frontier node: the end of the node's left
    // part, and its left child's position in the next frontier or its leaf's index.
    std::vector<std::uint64_t> node_mid;
    std::vector<std::uint64_t> node_target;
    // The frontier under construction during the split pass (kept for its capacity).
    std::vector<TreeFrontierNode> next_frontier;
};

struct HyperplaneTask {
    std::uint32_t tree;
    std::uint32_t node;
    float* normal_out;
};

struct BuildShape {
    const float* data;
    std::uint64_t dim;
    bool angular;
    bool use_avx2;
};

inline float shape_dot(const BuildShape& shape, const float* a, const float* b) {
    return shape.use_avx2 ? tree_dot_avx2(a, shape.dim, b, shape.dim) : tree_dot_portable(a, shape.dim, b, shape.dim);
}

// One split attempt for a node of size s = end - start, drawn from the node's own
// generator. Returns false when the normal is absent (the node becomes a leaf).
bool compute_hyperplane(const BuildShape& shape, const TreeBuildState& state, const TreeFrontierNode& node,
                        float* normal, float& offset) {
    const std::uint64_t s = node.end - node.start;
    SeededGenerator g = seed_generator_from_u64(node.seed);
    const std::uint64_t i = g.uniform_index(s);
    std::uint64_t j = g.uniform_index(s);
    if (s >= 2) {
        while (j == i) j = g.uniform_index(s);
    }
    const std::size_t dim = shape.dim;
    const float* left = shape.data + static_cast<std::size_t>(state.point_ids[node.start + i]) * dim;
    const float* right = shape.data + static_cast<std::size_t>(state.point_ids[node.start + j]) * dim;

    if (shape.angular) {
        const float nl = std::sqrt(shape_dot(shape, left, left));
        const float nr = std::sqrt(shape_dot(shape, right, right));
        if (nl < SPLIT_EPSILON || nr < SPLIT_EPSILON) return false;
        for (std::size_t k = 0; k < dim; ++k) normal[k] = right[k] / nr - left[k] / nl;
        const float nh = std::sqrt(shape_dot(shape, normal, normal));
        if (nh < SPLIT_EPSILON) return false;
        for (std::size_t k = 0; k < dim; ++k) normal[k] = normal[k] / nh;
        offset = 0.0f;
        return true;
    }

    float sum = 0.0f;
    float sq = 0.0f;
    for (std::size_t k = 0; k < dim; ++k) {
        const float d = right[k] - left[k];
        normal[k] = d;
        sum = sum + ((left[k] + right[k]) * d) * 0.5f;
        sq = sq + d * d;
    }
    const float norm = std::sqrt(sq);
    if (norm < SPLIT_EPSILON) return false;
    const float inv = 1.0f / norm;
    for (std::size_t k = 0; k < dim; ++k) normal[k] = normal[k] * inv;
    offset = inv * (-sum);
    return true;
}

// Chooses the hyperplane of every node of the level in every tree of the batch.
// Each node draws only from its own seed, so the nodes are independent and may be
// computed in any order. Returns whether any node got a normal.
bool hyperplane_pass(const BuildShape& shape, std::vector<TreeBuildState>& states, std::uint64_t leaf_size,
                     std::uint64_t max_depth, std::vector<HyperplaneTask>& tasks) {
    // Exactly one attempt per node; leaf_size 0 lets a one-point node be tried.
    const auto tried = [&](const TreeFrontierNode& node) {
        return node.end - node.start > leaf_size && node.depth < max_depth;
    };
    tasks.clear();
    for (std::size_t t = 0; t < states.size(); ++t) {
        TreeBuildState& st = states[t];
        st.node_hyperplanes.resize(st.frontier.size());
        st.node_mid.resize(st.frontier.size());
        st.node_target.resize(st.frontier.size());
        std::size_t tried_count = 0;
        for (std::size_t k = 0; k < st.frontier.size(); ++k) {
            const TreeFrontierNode& node = st.frontier[k];
            st.node_hyperplanes[k] = NodeHyperplane{nullptr, 0.0f, node.seed};
            if (tried(node)) ++tried_count;
        }
        st.normal_storage.resize(checked_mul(tried_count, shape.dim));
        float* slot = st.normal_storage.data();
        for (std::size_t k = 0; k < st.frontier.size(); ++k) {
            const TreeFrontierNode& node = st.frontier[k];
            if (tried(node)) {
                tasks.push_back(HyperplaneTask{static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(k), slot});
                slot += shape.dim;
            }
        }
    }
    if (tasks.empty()) return false;

    // Each task writes only its own node's record; the flags are per task.
    std::vector<unsigned char> has_normal(tasks.size(), 0);
    parallel_for_range(tasks.size(), HYPERPLANE_GRAIN, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const HyperplaneTask& task = tasks[i];
            TreeBuildState& st = states[task.tree];
            float offset = 0.0f;
            if (compute_hyperplane(shape, st, st.frontier[task.node], task.normal_out, offset)) {
                st.node_hyperplanes[task.node].normal = task.normal_out;
                st.node_hyperplanes[task.node].offset = offset;
                has_normal[i] = 1;
            }
        }
    });
    for (unsigned char h : has_normal) {
        if (h) return true;
    }
    return false;
}

template <std::size_t C>
__attribute__((target("avx2,fma"))) inline void margins_fixed_avx2(const float* row, std::size_t dim,
                                                                   const float* const* normals, float* out) {
    __m256 acc[C];
    for (std::size_t i = 0; i < C; ++i) acc[i] = _mm256_setzero_ps();
    const std::size_t blocks = dim / 8;
    for (std::size_t k = 0; k < blocks; ++k) {
        const __m256 r = _mm256_loadu_ps(row + 8 * k);
        for (std::size_t i = 0; i < C; ++i) acc[i] = _mm256_fmadd_ps(r, _mm256_loadu_ps(normals[i] + 8 * k), acc[i]);
    }
    for (std::size_t i = 0; i < C; ++i) {
        alignas(32) float l[8];
        _mm256_store_ps(l, acc[i]);
        float s = ((l[0] + l[4]) + (l[1] + l[5])) + ((l[2] + l[6]) + (l[3] + l[7]));
        const float* normal = normals[i];
        for (std::size_t k = blocks * 8; k < dim; ++k) s = s + row[k] * normal[k];
        out[i] = s;
    }
}

// Margins of one row against `count` (1..8) present normals, accumulators in
// registers: the row's blocks are read once for all normals.
__attribute__((target("avx2,fma"))) void margins_dense_avx2(const float* row, std::size_t dim,
                                                            const float* const* normals, std::size_t count,
                                                            float* out) {
    switch (count) {
        case 1: margins_fixed_avx2<1>(row, dim, normals, out); break;
        case 2: margins_fixed_avx2<2>(row, dim, normals, out); break;
        case 3: margins_fixed_avx2<3>(row, dim, normals, out); break;
        case 4: margins_fixed_avx2<4>(row, dim, normals, out); break;
        case 5: margins_fixed_avx2<5>(row, dim, normals, out); break;
        case 6: margins_fixed_avx2<6>(row, dim, normals, out); break;
        case 7: margins_fixed_avx2<7>(row, dim, normals, out); break;
        case 8: margins_fixed_avx2<8>(row, dim, normals, out); break;
        default: break;
    }
}

// Writes the whole side-table row of every point: 1 right, 0 left or not split.
void side_pass(const BuildShape& shape, std::vector<TreeBuildState>& states, std::uint64_t n_points,
               std::vector<unsigned char>& side_table) {
    const std::size_t b = states.size();
    const std::uint64_t* node_of_point[MAX_TREE_BATCH_WIDTH];
    const NodeHyperplane* planes[MAX_TREE_BATCH_WIDTH];
    for (std::size_t t = 0; t < b; ++t) {
        node_of_point[t] = states[t].node_of_point.data();
        planes[t] = states[t].node_hyperplanes.data();
    }
    unsigned char* sides = side_table.data();
    parallel_for_range(n_points, SIDE_PASS_GRAIN, [&](std::size_t begin, std::size_t end) {
        const float* normals[MAX_TREE_BATCH_WIDTH] = {};
        float offsets[MAX_TREE_BATCH_WIDTH] = {};
        std::uint64_t seeds[MAX_TREE_BATCH_WIDTH] = {};
        std::size_t used_tree[MAX_TREE_BATCH_WIDTH] = {};
        float margins[MAX_TREE_BATCH_WIDTH] = {};
        for (std::size_t p = begin; p < end; ++p) {
            unsigned char* row_sides = sides + p * b;
            std::size_t used = 0;
            for (std::size_t t = 0; t < b; ++t) {
                row_sides[t] = 0;
                const std::uint64_t k = node_of_point[t][p];
                if (k == IN_LEAF) continue;
                const NodeHyperplane& plane = planes[t][k];
                if (plane.normal == nullptr) continue;
                normals[used] = plane.normal;
                offsets[used] = plane.offset;
                seeds[used] = plane.seed;
                used_tree[used] = t;
                ++used;
            }
            if (used == 0) continue;
            const float* row = shape.data + p * shape.dim;
            if (shape.use_avx2) {
                margins_dense_avx2(row, shape.dim, normals, used, margins);
            } else {
                for (std::size_t i = 0; i < used; ++i)
                    margins[i] = tree_dot_portable(row, shape.dim, normals[i], shape.dim);
            }
            for (std::size_t i = 0; i < used; ++i) {
                const float m = margins[i] + offsets[i];
                unsigned char side;
                if (std::fabs(m) < SPLIT_EPSILON) {
                    // A tie is settled by the point and the node alone, so the side
                    // does not depend on which task met the point.
                    side = static_cast<unsigned char>(splitmix64(seeds[i] ^ static_cast<std::uint64_t>(p)) & 1u);
                } else {
                    side = m >= 0.0f ? 1 : 0;  // NaN goes left
                }
                row_sides[used_tree[i]] = side;
            }
        }
    });
}

bool node_splits(const NodeHyperplane& plane, const TreeFrontierNode& node, std::uint64_t mid) {
    return plane.normal != nullptr && mid != node.start && mid != node.end;
}

// Visits frontier node k of tree t for every node of every tree in the batch, in
// parallel. Nodes own disjoint ranges of their tree's point_ids and node_of_point
// entries, so the visits are independent; their order does not matter.
template <class Visit>
void for_each_frontier_node(std::vector<TreeBuildState>& states, Visit&& visit) {
    std::size_t first[MAX_TREE_BATCH_WIDTH + 1];
    first[0] = 0;
    for (std::size_t t = 0; t < states.size(); ++t) first[t + 1] = first[t] + states[t].frontier.size();
    parallel_for_each_index(first[states.size()], [&](std::size_t item) {
        std::size_t t = 0;
        while (item >= first[t + 1]) ++t;
        visit(t, item - first[t]);
    });
}

// The split pass of one level for every tree of the batch. Its outcome is that of
// partitioning each tree node by node in frontier order: nodes without a normal, or
// whose points all went to one side, become leaves; the others leave their left
// and right children, in that order, in the next frontier.
void split_pass(std::vector<TreeBuildState>& states, const unsigned char* sides) {
    const std::size_t b = states.size();

    // Partition every splitting node in place by the side table.
    for_each_frontier_node(states, [&](std::size_t t, std::size_t k) {
        TreeBuildState& st = states[t];
        const TreeFrontierNode& node = st.frontier[k];
        std::uint64_t i = node.start;
        if (st.node_hyperplanes[k].normal != nullptr) {
            std::int32_t* ids = st.point_ids.data();
            std::uint64_t h = node.end;
            while (i < h) {
                const std::int32_t p = ids[i];
                if (sides[static_cast<std::size_t>(p) * b + t] != 0) {
                    --h;
                    std::swap(ids[i], ids[h]);
                } else {
                    ++i;
                }
            }
        }
        st.node_mid[k] = i;
    });

    // Bookkeeping in frontier order: leaf slots and the next frontier.
    parallel_for_each_index(b, [&](std::size_t t) {
        TreeBuildState& st = states[t];
        std::vector<TreeFrontierNode>& next = st.next_frontier;
        next.clear();
        next.reserve(st.frontier.size() * 2);
        for (std::size_t k = 0; k < st.frontier.size(); ++k) {
            const TreeFrontierNode& node = st.frontier[k];
            const std::uint64_t mid = st.node_mid[k];
            if (!node_splits(st.node_hyperplanes[k], node, mid)) {
                st.node_target[k] = st.leaves.size();
                st.leaves.emplace_back();
                continue;
            }
            st.node_target[k] = next.size();
            next.push_back(TreeFrontierNode{node.start, mid, node.depth + 1, splitmix64(node.seed ^ LEFT_CHILD_SEED_XOR)});
            next.push_back(TreeFrontierNode{mid, node.end, node.depth + 1, splitmix64(node.seed ^ RIGHT_CHILD_SEED_XOR)});
        }
    });

    // Leaf copies and the points' new node positions.
    for_each_frontier_node(states, [&](std::size_t t, std::size_t k) {
        TreeBuildState& st = states[t];
        const TreeFrontierNode& node = st.frontier[k];
        const std::uint64_t mid = st.node_mid[k];
        const std::uint64_t target = st.node_target[k];
        const std::int32_t* ids = st.point_ids.data();
        std::uint64_t* node_of_point = st.node_of_point.data();
        if (!node_splits(st.node_hyperplanes[k], node, mid)) {
            st.leaves[target].assign(ids + node.start, ids + node.end);
            for (std::uint64_t q = node.start; q < node.end; ++q) node_of_point[ids[q]] = IN_LEAF;
            return;
        }
        for (std::uint64_t q = node.start; q < mid; ++q) node_of_point[ids[q]] = target;
        for (std::uint64_t q = mid; q < node.end; ++q) node_of_point[ids[q]] = target + 1;
    });

    for (TreeBuildState& st : states) {
        std::swap(st.frontier, st.next_frontier);
        st.node_hyperplanes.clear();
    }
}

void build_batch(const BuildShape& shape, std::uint64_t n_points, const std::uint64_t* seeds, std::size_t b,
                 std::uint64_t leaf_size, std::uint64_t max_depth, ForestLeaves& out) {
    std::vector<TreeBuildState> states(b);
    parallel_for_each_index(b, [&](std::size_t t) {
        TreeBuildState& st = states[t];
        st.point_ids.resize(n_points);
        for (std::uint64_t p = 0; p < n_points; ++p) st.point_ids[p] = static_cast<std::int32_t>(p);
        st.node_of_point.assign(n_points, 0);
        st.frontier.push_back(TreeFrontierNode{0, n_points, 0, seeds[t]});
    });

    std::vector<unsigned char> side_table(checked_mul(n_points, b));
    std::vector<HyperplaneTask> tasks;
    while (hyperplane_pass(shape, states, leaf_size, max_depth, tasks)) {
        side_pass(shape, states, n_points, side_table);
        split_pass(states, side_table.data());
    }

    // Whatever is left in a frontier did not split at the last level: leaves, in
    // frontier order.
    parallel_for_each_index(b, [&](std::size_t t) {
        TreeBuildState& st = states[t];
        for (const TreeFrontierNode& node : st.frontier) {
            st.leaves.emplace_back(st.point_ids.begin() + static_cast<std::ptrdiff_t>(node.start),
                                   st.point_ids.begin() + static_cast<std::ptrdiff_t>(node.end));
        }
    });
    std::size_t total = out.size();
    for (const TreeBuildState& st : states) total += st.leaves.size();
    out.reserve(total);
    for (TreeBuildState& st : states) {
        for (std::vector<std::int32_t>& leaf : st.leaves) out.push_back(std::move(leaf));
        st = TreeBuildState{};
    }
}

}  // namespace

ForestLeaves build_leaf_forest_breadth_first(std::span<const float> data, std::uint64_t n_points,
                                             std::uint64_t dim, std::uint64_t n_trees, std::uint64_t leaf_size,
                                             SeededGenerator& generator, bool angular_trees,
                                             std::uint64_t max_depth, std::uint64_t tree_batch_width) {
    check_eq(static_cast<std::uint64_t>(data.size()), checked_mul(n_points, dim));
    if (n_points > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        fail_assertion("n_points <= i32::MAX as usize");
    if (tree_batch_width < 1 || tree_batch_width > MAX_TREE_BATCH_WIDTH)
        fail_assertion("(1..=MAX_TREE_BATCH_WIDTH).contains(&tree_batch_width)");

    ForestLeaves result;
    if (n_trees == 0) return result;
    std::vector<std::uint64_t> seeds(n_trees);
    for (std::uint64_t& seed : seeds) seed = generator.next_u64();

    const BuildShape shape{data.data(), dim, angular_trees, CpuFeatures::has_avx2_fma()};
    for (std::uint64_t first = 0; first < n_trees; first += tree_batch_width) {
        const std::size_t b = static_cast<std::size_t>(std::min(tree_batch_width, n_trees - first));
        build_batch(shape, n_points, seeds.data() + first, b, leaf_size, max_depth, result);
    }
    return result;
}

__attribute__((target("avx2,fma"))) void margins8_avx2(const float* row, std::size_t dim,
                                                       const float* const* normals, std::size_t count,
                                                       float out[8]) {
    if (count > MAX_TREE_BATCH_WIDTH) fail_assertion("normals.len() <= MAX_TREE_BATCH_WIDTH");
    const float* present[MAX_TREE_BATCH_WIDTH] = {};
    std::size_t slot[MAX_TREE_BATCH_WIDTH] = {};
    std::size_t used = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (normals[i] == nullptr) continue;
        present[used] = normals[i];
        slot[used] = i;
        ++used;
    }
    float dense[MAX_TREE_BATCH_WIDTH] = {};
    margins_dense_avx2(row, dim, present, used, dense);
    for (std::size_t i = 0; i < MAX_TREE_BATCH_WIDTH; ++i) out[i] = 0.0f;
    for (std::size_t i = 0; i < used; ++i) out[slot[i]] = dense[i];
}

}  // namespace quelm
