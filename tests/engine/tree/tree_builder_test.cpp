/*
 * Checks build_flat_tree and the non-flat make_tree against a recursive reference builder that
 * draws from a SeededGenerator in the same order. ref_build splits id lists with random two-point
 * planes, trying at most eight times before falling back to a random halving. serialize then
 * writes the nodes in pre-order into hyperplane and offset bit patterns, child pairs and
 * leaf_indices. The comparison covers every array bit for bit, plus the generator's final state,
 * for both the detected and the portable dot form. Further tests check structural invariants on
 * larger data, routing of ties and NaN margins, and exact edge-case shapes.
 */
#include "tree/tree_builder.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/internal_failure.hpp"
#include "distance/cpu_features.hpp"
#include "tree/tree_dot.hpp"
#include "tree_test_data.hpp"

namespace quelm {
namespace {

using tree_test::DataSet;

// ---- A straightforward reference: node objects built recursively, serialized in
// pre-order afterwards. Dot products take the form this processor would take: eight
// fused chains reduced pairwise plus a rounded tail with AVX2 and FMA, a plain
// sequential sum otherwise (the two agree below dim 8).

struct RefParams {
    // leaf_size 0 is treated as 1 by ref_build.
    std::uint64_t leaf_size = 0;
    std::uint64_t max_depth = 0;
    bool angular = false;
};

struct RefNode {
    // A leaf uses only ids. An internal node uses only normal, offset and the two children.
    bool leaf = false;
    std::vector<std::int32_t> ids;  // leaf only
    std::vector<float> normal;      // internal only
    float offset = 0.0f;
    std::unique_ptr<RefNode> left, right;
};

// On an AVX2/FMA processor, full blocks of 8 are accumulated in eight fmaf lanes and reduced in a
// fixed pairwise order. The remaining tail is then added sequentially. For n = 19, 16 values go
// through the lanes and 3 through the tail. Without those features the loop below handles all n
// values.
float ref_dot(const float* a, const float* b, std::size_t n) {
    float s = 0.0f;
    std::size_t i = 0;
    if (CpuFeatures::has_avx2_fma()) {
        float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (; i + 8 <= n; i += 8)
            for (std::size_t j = 0; j < 8; ++j) lane[j] = std::fmaf(a[i + j], b[i + j], lane[j]);
        s = ((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7]));
    }
    for (; i < n; ++i) {
        // The tail product is rounded before it is added, with no fused multiply-add, so the
        // rounding matches a plain sequential loop.
        const float p = a[i] * b[i];
        s = s + p;
    }
    return s;
}

// Returns false when the attempt's plane is unusable (non-finite).
bool ref_plane(const DataSet& d, const float* l, const float* r, bool angular, std::vector<float>& h, float& o) {
    const std::size_t dim = d.dim;
    h.assign(dim, 0.0f);
    o = 0.0f;
    // Euclidean plane: the perpendicular bisector of l and r, with normal r - l and offset -(|r|²
    // - |l|²)/2, both scaled by 1/|r - l|. Points nearer r get positive margins. For l = -1 and r
    // = 1: diff 2, sum 0, norm 2, so h = 1 and o = 0.
    if (!angular) {
        float sum = 0.0f, sq = 0.0f;
        std::vector<float> diff(dim);
        for (std::size_t i = 0; i < dim; ++i) {
            diff[i] = r[i] - l[i];
            const float mid = (r[i] + l[i]) * diff[i];
            sum = sum + mid * 0.5f;
            sq = sq + diff[i] * diff[i];
        }
        const float norm = std::sqrt(sq);
        // If the two picks (nearly) coincide, h stays the unnormalized diff and o stays 0.
        if (norm > 1e-8f) {
            const float inv = 1.0f / norm;
            for (std::size_t i = 0; i < dim; ++i) h[i] = diff[i] * inv;
            o = -sum * inv;
        } else {
            h = diff;
        }
    } else {
        // Angular plane: the difference of the two unit vectors, with offset 0. A near-zero norm
        // leaves h all zero. A NaN norm fails the < test and passes through, so its NaN reaches h
        // and is rejected by the finite check below.
        const float nl = std::sqrt(ref_dot(l, l, dim));
        const float nr = std::sqrt(ref_dot(r, r, dim));
        if (!(nl < 1e-8f) && !(nr < 1e-8f)) {
            for (std::size_t i = 0; i < dim; ++i) h[i] = r[i] / nr - l[i] / nl;
            const float nh = std::sqrt(ref_dot(h.data(), h.data(), dim));
            // A near-zero difference of unit vectors is left unnormalized.
            if (nh > 1e-8f)
                for (float& x : h) x = x / nh;
        }
    }
    // A NaN or infinite offset or normal element makes the attempt fail, so ref_build draws
    // another pair.
    if (!std::isfinite(o)) return false;
    return std::all_of(h.begin(), h.end(), [](float x) { return std::isfinite(x); });
}

std::unique_ptr<RefNode> ref_build(const DataSet& d, std::vector<std::int32_t> ids, std::uint64_t depth,
                                   const RefParams& p, SeededGenerator& g) {
    auto node = std::make_unique<RefNode>();
    const std::size_t n = ids.size();
    // A node becomes a leaf once it holds at most max(leaf_size, 1) ids or reaches max_depth.
    // Leaves draw nothing from the generator.
    if (n <= std::max<std::uint64_t>(p.leaf_size, 1) || depth >= p.max_depth) {
        node->leaf = true;
        node->ids = ids;
        return node;
    }
    auto row = [&](std::int32_t id) { return d.values.data() + static_cast<std::size_t>(id) * d.dim; };
    std::size_t cut = 0;
    // Each attempt draws two distinct positions among the node's ids.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::size_t li = g.uniform_index(n);
        std::size_t ri;
        // n is at least 2 here because single-id nodes become leaves above, so the redraw loop
        // ends.
        do {
            ri = g.uniform_index(n);
        } while (ri == li);
        std::vector<float> h;
        float o;
        if (!ref_plane(d, row(ids[li]), row(ids[ri]), p.angular, h, o)) continue;
        // Two-pointer partition in place: left-side ids stay at the front, and right-side ids are
        // swapped to the back. The resulting id order must match the builder's, because
        // leaf_indices are compared exactly.
        std::size_t lo = 0, hi = n;
        while (lo < hi) {
            const float m = ref_dot(row(ids[lo]), h.data(), d.dim) + o;
            bool to_right;
            // Only |m| < 1e-8 is a tie, and it costs one draw whose top bit picks the side. A NaN
            // margin fails both tests and goes right without a draw.
            if (std::fabs(m) < 1e-8f) {
                to_right = (g.next_u64() >> 63) == 1;
            } else if (m < 0.0f) {
                to_right = false;
            } else {
                to_right = true;  // positive or NaN
            }
            if (to_right) {
                // The id swapped in from hi - 1 has not been examined yet, so lo stays put.
                std::swap(ids[lo], ids[hi - 1]);
                --hi;
            } else {
                ++lo;
            }
        }
        // A plane that puts every id on one side is rejected.
        if (lo == 0 || lo == n) continue;
        cut = lo;
        node->normal = h;
        node->offset = o;
        break;
    }
    // All eight attempts failed. A Fisher–Yates shuffle (uniform_index(i + 1) for i from n - 1
    // down to 1) is followed by a cut at n/2 with a zero plane. For n = 3 the cut is 1, leaving
    // one id on the left and two on the right.
    if (cut == 0) {
        for (std::size_t i = n - 1; i > 0; --i) std::swap(ids[i], ids[g.uniform_index(i + 1)]);
        cut = n / 2;
        node->normal.assign(d.dim, 0.0f);
        node->offset = 0.0f;
    }
    // The left subtree is built before the right, so draws happen in pre-order, the same order the
    // builders must follow.
    node->left = ref_build(d, std::vector<std::int32_t>(ids.begin(), ids.begin() + cut), depth + 1, p, g);
    node->right = ref_build(d, std::vector<std::int32_t>(ids.begin() + cut, ids.end()), depth + 1, p, g);
    return node;
}

struct RefTree {
    // Floats are stored as bit patterns so that comparisons distinguish -0.0 from 0.0 and NaN
    // payloads.
    std::vector<std::uint32_t> hyperplane_bits;
    std::vector<std::uint32_t> offset_bits;
    std::vector<ChildPair> children;
    std::vector<std::int32_t> leaf_indices;
    // One id list per leaf in pre-order, to compare with the non-flat builder's leaves.
    std::vector<std::vector<std::int32_t>> leaves;
};

std::int32_t serialize(const RefNode& node, std::uint64_t dim, RefTree& out) {
    // The node's index is reserved before its children are written. This makes the left child v +
    // 1 and puts the right child right after the left subtree.
    const auto v = static_cast<std::int32_t>(out.children.size());
    out.children.push_back({});
    if (node.leaf) {
        for (std::uint64_t i = 0; i < dim; ++i) out.hyperplane_bits.push_back(0);
        out.offset_bits.push_back(0);
        const auto start = static_cast<std::int32_t>(out.leaf_indices.size());
        out.leaf_indices.insert(out.leaf_indices.end(), node.ids.begin(), node.ids.end());
        out.leaves.push_back(node.ids);
        // A leaf stores the negated start and end of its range in leaf_indices. A first leaf of
        // three ids gives {0, -3}; since its first value is 0, leaves are recognized by first <=
        // 0.
        out.children[v] = ChildPair{-start, -static_cast<std::int32_t>(out.leaf_indices.size())};
        return v;
    }
    for (float x : node.normal) out.hyperplane_bits.push_back(std::bit_cast<std::uint32_t>(x));
    out.offset_bits.push_back(std::bit_cast<std::uint32_t>(node.offset));
    const std::int32_t lc = serialize(*node.left, dim, out);
    const std::int32_t rc = serialize(*node.right, dim, out);
    out.children[v] = ChildPair{lc, rc};
    return v;
}

RefTree reference_tree(const DataSet& d, const RefParams& p, SeededGenerator& g) {
    std::vector<std::int32_t> ids(d.n);
    for (std::uint64_t i = 0; i < d.n; ++i) ids[i] = static_cast<std::int32_t>(i);
    RefTree out;
    // ids start as 0..n-1 in order, which fixes the partition's swaps.
    serialize(*ref_build(d, ids, 0, p, g), d.dim, out);
    return out;
}

std::vector<std::uint32_t> bits_of(const std::vector<float>& v) {
    std::vector<std::uint32_t> b;
    for (float x : v) b.push_back(std::bit_cast<std::uint32_t>(x));
    return b;
}

std::vector<std::vector<std::int32_t>> build_leaves_only(const DataSet& d, const RefParams& p, SeededGenerator& g) {
    // With flat_mode false, the builder must fill only leaves. The test checks that the ids stay
    // unchanged and that the flat arrays stay empty.
    TreeBuilder b;
    b.data = d.values;
    b.dim = d.dim;
    b.leaf_size = p.leaf_size;
    b.max_depth = p.max_depth;
    b.angular_trees = p.angular;
    b.flat_mode = false;
    const std::vector<std::int32_t> ids = make_point_ids(d.n);
    const std::vector<std::int32_t> ids_before = ids;
    make_tree(b, ids, g);
    EXPECT_EQ(ids, ids_before);
    EXPECT_TRUE(b.children.empty() && b.leaf_indices.empty() && b.hyperplanes.empty() && b.offsets.empty());
    return std::move(b.leaves);
}

void expect_matches_reference(bool portable, const std::vector<DataSet>& sets) {
    std::unique_ptr<ForcePortableForTesting> force;
    // The guard lives through the whole sweep, so every build inside it uses the portable dot
    // form.
    if (portable) force = std::make_unique<ForcePortableForTesting>();
    for (const DataSet& d : sets) {
        // Sweeps every combination of seed, leaf size (0 and 1 both meaning one point), depth
        // limit (2 forces depth-capped leaves) and metric.
        for (std::uint64_t seed : {0ull, 42ull, 987654321ull}) {
            for (std::uint64_t leaf_size : {0ull, 1ull, 3ull, 10ull}) {
                for (std::uint64_t max_depth : {200ull, 2ull}) {
                    for (bool angular : {false, true}) {
                        const RefParams p{leaf_size, max_depth, angular};
                        SCOPED_TRACE(d.name + " seed " + std::to_string(seed) + " leaf_size " +
                                     std::to_string(leaf_size) + " max_depth " + std::to_string(max_depth) +
                                     (angular ? " angular" : " euclidean"));
                        // Three generators are seeded alike: one for the reference, one for the
                        // flat builder and one for the leaves-only builder. Equal final states
                        // prove that all three drew the same number of values.
                        SeededGenerator gr = seed_generator_from_u64(seed);
                        const RefTree ref = reference_tree(d, p, gr);

                        SeededGenerator gf = seed_generator_from_u64(seed);
                        const FlatTree tree = build_flat_tree(d.values, d.n, d.dim, leaf_size, gf, angular, max_depth);
                        EXPECT_EQ(bits_of(tree.hyperplanes), ref.hyperplane_bits);
                        EXPECT_EQ(bits_of(tree.offsets), ref.offset_bits);
                        EXPECT_EQ(tree.children, ref.children);
                        EXPECT_EQ(tree.leaf_indices, ref.leaf_indices);
                        EXPECT_EQ(tree.dim, d.dim);
                        EXPECT_EQ(tree.node_count, ref.children.size());
                        EXPECT_EQ(gf, gr);

                        SeededGenerator gl = seed_generator_from_u64(seed);
                        EXPECT_EQ(build_leaves_only(d, p, gl), ref.leaves);
                        EXPECT_EQ(gl, gr);
                    }
                }
            }
        }
    }
}

TEST(TreeBuilder, MatchesReferenceBuilder) { expect_matches_reference(false, tree_test::small_data_sets()); }

TEST(TreeBuilder, MatchesReferenceBuilderPortable) { expect_matches_reference(true, tree_test::small_data_sets()); }

// Rows of 8 values and more, where the two dot product forms round differently: the
// builder must take the form that the processor features select at every margin.
std::vector<DataSet> wide_data_sets() {
    std::vector<DataSet> sets;
    // dim 8 is exactly one lane block, and dim 19 adds a tail of 3, so both parts of the fused dot
    // form are exercised.
    sets.push_back(tree_test::random_set("random_d8", 40, 8, 31));
    sets.push_back(tree_test::random_set("random_d19", 50, 19, 32));
    return sets;
}

TEST(TreeBuilder, MatchesReferenceBuilderOnWideRows) { expect_matches_reference(false, wide_data_sets()); }

TEST(TreeBuilder, MatchesReferenceBuilderOnWideRowsPortable) { expect_matches_reference(true, wide_data_sets()); }

// Depth-one trees over the line: when the root picks -1 and 1 its plane is x = 0
// (normal +1 or -1, offset 0). Margins of exactly +1e-8 go right and -1e-8 left
// without a draw, a NaN margin goes right without a draw, and only the margin 0 is a
// tie that takes one coin flip.
TEST(TreeBuilder, TieBoundaryAndNaNMarginSides) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> data = {-1.0f, 1.0f, 1e-8f, -1e-8f, 0.0f, nan};
    // Pins the stored value of 1e-8f so that those margins fall exactly on the boundary where |m|
    // < 1e-8 is false.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(data[2]), 0x322BCC77u);
    const std::uint64_t n = data.size();
    int used = 0;
    // Only seeds whose first distinct pair is indices 0 and 1 (points -1 and 1) are used, up to 24
    // of them.
    for (std::uint64_t seed = 0; seed < 400 && used < 24; ++seed) {
        SeededGenerator expected = seed_generator_from_u64(seed);
        const std::uint64_t li = expected.uniform_index(n);
        std::uint64_t ri = expected.uniform_index(n);
        while (ri == li) ri = expected.uniform_index(n);
        if (std::min(li, ri) != 0 || std::max(li, ri) != 1) continue;
        ++used;
        // The partition's only tie is point 4 (value 0), so the next draw is its coin. Both
        // children sit at depth 1 = max_depth and become leaves without drawing.
        const bool tie_right = expected.coin_flip();
        const bool plus_one_right = ri == 1;  // the right pick lies on the positive side
        for (bool portable : {false, true}) {
            std::unique_ptr<ForcePortableForTesting> force;
            if (portable) force = std::make_unique<ForcePortableForTesting>();
            SeededGenerator g = seed_generator_from_u64(seed);
            const FlatTree t = build_flat_tree(data, n, 1, 1, g, false, 1);
            ASSERT_EQ(t.node_count, 3u);
            EXPECT_EQ(g, expected) << "seed " << seed;
            // Node 1 is the root's left leaf. Its negated end is where the right leaf's points
            // begin in leaf_indices.
            const std::uint64_t left_end = static_cast<std::uint64_t>(-t.children[1].second);
            auto went_right = [&](std::int32_t p) {
                const auto at = std::find(t.leaf_indices.begin(), t.leaf_indices.end(), p) - t.leaf_indices.begin();
                return static_cast<std::uint64_t>(at) >= left_end;
            };
            EXPECT_EQ(went_right(1), plus_one_right);
            EXPECT_EQ(went_right(0), !plus_one_right);
            EXPECT_EQ(went_right(2), plus_one_right) << "margin +-1e-8, seed " << seed;
            EXPECT_EQ(went_right(3), !plus_one_right) << "margin -+1e-8, seed " << seed;
            EXPECT_EQ(went_right(4), tie_right) << "tie, seed " << seed;
            EXPECT_TRUE(went_right(5)) << "NaN margin, seed " << seed;
        }
    }
    // At least 12 seeds must match among the first 400 so that both pick orders and both coin
    // outcomes are likely covered.
    EXPECT_GE(used, 12);
}

// ---- Structural invariants on larger data.

// Returns the number of nodes in the subtree of v; checks pre-order numbering and leaf
// sizes on the way; collects leaf ranges in node order.
std::uint64_t check_subtree(const FlatTree& t, std::uint64_t v, std::uint64_t depth, std::uint64_t leaf_limit,
                            std::uint64_t max_depth, std::vector<LeafRange>& leaves) {
    EXPECT_LT(v, t.node_count);
    // Returns 1 after a bad index so the count keeps going without reading out of range.
    if (v >= t.node_count) return 1;
    const ChildPair c = t.children[v];
    if (c.first <= 0) {
        const LeafRange r{static_cast<std::uint64_t>(-c.first), static_cast<std::uint64_t>(-c.second)};
        EXPECT_LT(r.start, r.end) << "empty leaf " << v;
        // A leaf forced by the depth limit may hold more than the leaf limit.
        if (depth < max_depth) {
            EXPECT_LE(r.end - r.start, leaf_limit) << "leaf " << v;
        }
        for (std::uint64_t i = 0; i < t.dim; ++i) EXPECT_EQ(t.hyperplanes[v * t.dim + i], 0.0f);
        EXPECT_EQ(t.offsets[v], 0.0f);
        leaves.push_back(r);
        return 1;
    }
    // An internal node exists only where its children can still lie within max_depth.
    EXPECT_LE(depth + 1, max_depth);
    // Pre-order numbering puts the left child at v + 1 and the right child after the whole left
    // subtree.
    EXPECT_EQ(static_cast<std::uint64_t>(c.first), v + 1);
    const std::uint64_t left = check_subtree(t, v + 1, depth + 1, leaf_limit, max_depth, leaves);
    EXPECT_EQ(static_cast<std::uint64_t>(c.second), v + 1 + left);
    const std::uint64_t right = check_subtree(t, v + 1 + left, depth + 1, leaf_limit, max_depth, leaves);
    return 1 + left + right;
}

// Every point below an internal node lies on the side of its plane that it was sent
// to (ties may go either way).
void check_sides(const FlatTree& t, const std::vector<float>& data, std::uint64_t v) {
    const ChildPair c = t.children[v];
    if (c.first <= 0) return;
    std::vector<LeafRange> left, right;
    t.leaf_ranges(static_cast<std::uint64_t>(c.first), left);
    t.leaf_ranges(static_cast<std::uint64_t>(c.second), right);
    const float* h = t.hyperplanes.data() + v * t.dim;
    auto margin = [&](std::int32_t id) {
        // Margins are recomputed with tree_dot, the dot product the builder uses for its margins.
        return tree_dot(data.data() + static_cast<std::size_t>(id) * t.dim, t.dim, h, t.dim) + t.offsets[v];
    };
    for (const LeafRange& r : left)
        for (std::uint64_t i = r.start; i < r.end; ++i) EXPECT_LT(margin(t.leaf_indices[i]), SPLIT_EPSILON);
    for (const LeafRange& r : right)
        for (std::uint64_t i = r.start; i < r.end; ++i) {
            const float m = margin(t.leaf_indices[i]);
            EXPECT_TRUE(std::isnan(m) || m > -SPLIT_EPSILON) << m;
        }
    check_sides(t, data, static_cast<std::uint64_t>(c.first));
    check_sides(t, data, static_cast<std::uint64_t>(c.second));
}

TEST(TreeBuilder, StructuralInvariantsOnLargerData) {
    const std::uint64_t n = 3000, dim = 21;
    std::vector<float> data = tree_test::random_values(n * dim, 77);
    // Some exact duplicates.
    for (std::uint64_t i = 0; i < 200; ++i)
        std::copy_n(data.begin() + 5 * dim, dim, data.begin() + static_cast<std::ptrdiff_t>((100 + i) * dim));
    struct Case {
        std::uint64_t leaf_size, max_depth;
        bool angular;
    };
    for (const Case& k : {Case{15, 200, false}, Case{0, 200, false}, Case{15, 200, true}, Case{1, 5, false},
                          Case{30, 3, true}}) {
        SCOPED_TRACE("leaf_size " + std::to_string(k.leaf_size) + " max_depth " + std::to_string(k.max_depth));
        // Each case gets its own seed, derived from its parameters.
        SeededGenerator g = seed_generator_from_u64(k.leaf_size * 31 + k.max_depth);
        const FlatTree t = build_flat_tree(data, n, dim, k.leaf_size, g, k.angular, k.max_depth);
        ASSERT_EQ(t.children.size(), t.node_count);
        ASSERT_EQ(t.offsets.size(), t.node_count);
        ASSERT_EQ(t.hyperplanes.size(), t.node_count * dim);
        std::vector<LeafRange> leaves;
        // The returned subtree size must equal node_count, so no node is unreachable.
        EXPECT_EQ(check_subtree(t, 0, 0, std::max<std::uint64_t>(k.leaf_size, 1), k.max_depth, leaves),
                  t.node_count);
        // Leaves tile leaf_indices in node order.
        std::uint64_t pos = 0;
        // Leaf ranges in pre-order must start where the previous one ended and finish at n.
        for (const LeafRange& r : leaves) {
            EXPECT_EQ(r.start, pos);
            pos = r.end;
        }
        EXPECT_EQ(pos, n);
        std::vector<std::int32_t> sorted = t.leaf_indices;
        std::sort(sorted.begin(), sorted.end());
        // leaf_indices must be a permutation of 0..n-1, with each point in exactly one leaf.
        for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(sorted[i], static_cast<std::int32_t>(i));
        check_sides(t, data, 0);
    }
}

// ---- Edge cases with exact shapes.

TEST(TreeBuilder, ZeroPointsGiveOneEmptyLeaf) {
    const std::vector<float> none;
    SeededGenerator g = seed_generator_from_u64(3);
    const SeededGenerator before = g;
    const FlatTree t = build_flat_tree(none, 0, 4, 5, g, false, MAX_TREE_DEPTH);
    // Zero points give one leaf with the empty range {0, 0}, a zero plane and no draws.
    EXPECT_EQ(t.node_count, 1u);
    EXPECT_EQ(t.children, (std::vector<ChildPair>{{0, 0}}));
    EXPECT_EQ(t.hyperplanes, std::vector<float>(4, 0.0f));
    EXPECT_EQ(t.offsets, std::vector<float>{0.0f});
    EXPECT_TRUE(t.leaf_indices.empty());
    EXPECT_EQ(g, before);

    TreeBuilder b;
    b.dim = 4;
    b.flat_mode = false;
    // The non-flat builder produces one empty leaf for an empty id list.
    make_tree(b, std::vector<std::int32_t>{}, g);
    EXPECT_EQ(b.leaves, (std::vector<std::vector<std::int32_t>>{{}}));
}

TEST(TreeBuilder, LeafLimitAndDepthLimit) {
    const std::vector<float> data = tree_test::random_values(12 * 2, 9);
    for (std::uint64_t leaf_size : {0ull, 1ull, 4ull}) {
        const std::uint64_t limit = std::max<std::uint64_t>(leaf_size, 1);
        SeededGenerator g = seed_generator_from_u64(1);
        const SeededGenerator before = g;
        // Exactly limit points fit in one leaf {0, -limit}. One more point with max_depth 1 splits
        // the root into two leaves, giving 3 nodes.
        const FlatTree leaf = build_flat_tree(data, limit, 2, leaf_size, g, false, MAX_TREE_DEPTH);
        EXPECT_EQ(leaf.children, (std::vector<ChildPair>{{0, -static_cast<std::int32_t>(limit)}}));
        EXPECT_EQ(g, before);  // leaves draw nothing
        const FlatTree split = build_flat_tree(data, limit + 1, 2, leaf_size, g, false, 1);
        EXPECT_EQ(split.node_count, 3u);
    }
    SeededGenerator g = seed_generator_from_u64(1);
    // max_depth 0 keeps the root a leaf holding all 12 points, even though 12 exceeds the limit.
    const FlatTree root_only = build_flat_tree(data, 12, 2, 0, g, false, 0);
    EXPECT_EQ(root_only.children, (std::vector<ChildPair>{{0, -12}}));
    EXPECT_EQ(root_only.leaf_indices, make_point_ids(12));
}

TEST(TreeBuilder, RandomHalvingFallbackOfThreePoints) {
    // Every picked point is NaN, so all eight attempts fail.
    const std::vector<float> data(3 * 2, std::nanf(""));
    SeededGenerator g = seed_generator_from_u64(11);
    const FlatTree t = build_flat_tree(data, 3, 2, 1, g, false, MAX_TREE_DEPTH);
    // Trace of the fallback: n = 3 cuts at 1, so node 1 is a one-point leaf. Node 2 holds two
    // points, falls back again and cuts at 1, giving leaves {-1, -2} and {-2, -3}. All planes stay
    // zero.
    ASSERT_EQ(t.node_count, 5u);
    EXPECT_EQ(t.children[0], (ChildPair{1, 2}));
    EXPECT_EQ(t.children[1], (ChildPair{0, -1}));
    EXPECT_EQ(t.children[2], (ChildPair{3, 4}));
    EXPECT_EQ(t.children[3], (ChildPair{-1, -2}));
    EXPECT_EQ(t.children[4], (ChildPair{-2, -3}));
    EXPECT_EQ(t.hyperplanes, std::vector<float>(5 * 2, 0.0f));
    EXPECT_EQ(t.offsets, std::vector<float>(5, 0.0f));
}

TEST(TreeBuilder, RefusesMoreThanI32Points) {
    try {
        // Point ids are int32, so INT32_MAX + 1 points must be refused with the exact message.
        make_point_ids(static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) + 1);
        FAIL();
    } catch (const InternalFailure& e) {
        EXPECT_STREQ(e.what(), "assertion failed: n_points <= i32::MAX as usize");
    }
}

TEST(TreeBuilder, NodeIdsPastI32AreRefused) {
    // Node ids convert up to INT32_MAX and throw for anything larger.
    EXPECT_EQ(flat_node_id(0), 0);
    EXPECT_EQ(flat_node_id(2147483647ull), 2147483647);
    EXPECT_THROW(flat_node_id(2147483648ull), InternalFailure);
    EXPECT_THROW(flat_node_id(std::uint64_t{1} << 40), InternalFailure);
}

}  // namespace
}  // namespace quelm
