/*
 * Checks the batched, breadth-first forest builder against reference_forest, a plain level-order
 * builder defined here. The reference splits each node by the perpendicular bisector of two points
 * sampled with the node's own seed; when angular, it uses the normalized difference of their
 * directions instead. For several batch widths and data fills, and again with a
 * ForcePortableForTesting guard alive, the builder must give the same leaves and leave its
 * generator in the same state as the reference. Further tests pin width and pool-size invariance,
 * level-by-level leaf order, tie and NaN margins, inputs giving one leaf per tree, entry checks
 * and the bit-exact margins8_avx2 kernel.
 */
#include "tree/breadth_first_forest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "core/internal_failure.hpp"
#include "core/worker_pool.hpp"
#include "distance/cpu_features.hpp"
#include "core/seeded_generator.hpp"
#include "tree/tree_dot.hpp"
#include "test_support/failure_text.hpp"

namespace quelm {
namespace {

// Depth cap for builds that are not meant to be cut short by depth; tests that probe the cap pass
// 0, 1, 3 or 4 instead.
constexpr std::uint64_t DEPTH_LIMIT = 200;
// Every comparison with NaN is false, so a NaN margin fails both the tie test and m >= 0 and goes
// left.
const float NaN = std::numeric_limits<float>::quiet_NaN();

// ---------------------------------------------------------------------------
// A plain level-by-level builder, one tree at a time, without side tables or
// batching: what the batched builder must reproduce exactly.

struct RefPlane {
    // Holds dim entries and has unit length when a plane is returned.
    std::vector<float> normal;
    // Stays 0 for angular planes, which pass through the origin; in Euclidean mode it gives the
    // midpoint of the two samples a margin of 0.
    float offset = 0.0f;
};

// Draws positions i and j in [0, size) from a generator seeded by node_seed alone, so the pair
// depends only on the node's seed and size. Returns nullopt for a degenerate plane: in angular
// mode a sample or the direction difference has norm below 1e-8; in Euclidean mode the two rows
// lie within 1e-8 of each other. NaN norms pass these checks, because the comparison is false, and
// yield a NaN plane. For size 1, i and j are both 0, so the plane fails unless the row holds a
// NaN.
std::optional<RefPlane> reference_plane(const std::vector<float>& data, std::size_t dim, const std::vector<std::int32_t>& ids,
                                        std::size_t start, std::size_t size, std::uint64_t node_seed, bool angular) {
    SeededGenerator g = seed_generator_from_u64(node_seed);
    const std::uint64_t i = g.uniform_index(size);
    std::uint64_t j = g.uniform_index(size);
    while (size >= 2 && j == i) j = g.uniform_index(size);
    const float* l = data.data() + static_cast<std::size_t>(ids[start + i]) * dim;
    const float* r = data.data() + static_cast<std::size_t>(ids[start + j]) * dim;
    RefPlane plane;
    plane.normal.resize(dim);
    if (angular) {
        const float nl = std::sqrt(tree_dot(l, dim, l, dim));
        const float nr = std::sqrt(tree_dot(r, dim, r, dim));
        if (nl < 1e-8f || nr < 1e-8f) return std::nullopt;
        // Difference of the two unit vectors: rows differing only by a positive scale give a zero
        // normal and fail the nh check below.
        for (std::size_t k = 0; k < dim; ++k) plane.normal[k] = r[k] / nr - l[k] / nl;
        const float nh = std::sqrt(tree_dot(plane.normal.data(), dim, plane.normal.data(), dim));
        if (nh < 1e-8f) return std::nullopt;
        for (float& v : plane.normal) v = v / nh;
        return plane;
    }
    // sum builds the dot product of the midpoint (l + r) / 2 with d = r - l, one coordinate at a
    // time, with each rounding step written out in a fixed order; leaves are compared for exact
    // equality.
    float sum = 0.0f, sq = 0.0f;
    for (std::size_t k = 0; k < dim; ++k) {
        const float d = r[k] - l[k];
        plane.normal[k] = d;
        const float half = ((l[k] + r[k]) * d) * 0.5f;
        sum = sum + half;
        const float d2 = d * d;
        sq = sq + d2;
    }
    const float norm = std::sqrt(sq);
    if (norm < 1e-8f) return std::nullopt;
    const float inv = 1.0f / norm;
    for (float& v : plane.normal) v = v * inv;
    // The offset is -((l + r) / 2 · d) / |d|, so the margin is the signed distance from the
    // bisector: l = -1, r = 1 in one dimension gives d = 2, sum = 0, normal 1 and offset -0, so a
    // point x has margin x.
    plane.offset = inv * (-sum);
    return plane;
}

// Builds n_trees trees one after another, appending every leaf to one list. Each tree starts from
// the ids 0..n-1 in order and handles one level at a time, queuing each split node's children left
// then right, so a tree's leaves come out by depth and then by position. A node becomes a leaf
// when it holds at most leaf_size ids, has reached max_depth, gets no plane, or puts all its
// points on one side; otherwise its id range is partitioned in place.
ForestLeaves reference_forest(const std::vector<float>& data, std::size_t n, std::size_t dim, std::size_t n_trees,
                              std::uint64_t leaf_size, SeededGenerator& generator, bool angular, std::uint64_t max_depth) {
    struct Node {
        std::size_t start, end;
        std::uint64_t depth, seed;
    };
    std::vector<std::uint64_t> seeds;
    // All tree seeds are drawn before any building, one next_u64 per tree, so the generator
    // advances by exactly n_trees draws whatever the data.
    for (std::size_t t = 0; t < n_trees; ++t) seeds.push_back(generator.next_u64());
    ForestLeaves out;
    for (std::uint64_t seed : seeds) {
        std::vector<std::int32_t> ids(n);
        std::iota(ids.begin(), ids.end(), 0);
        // The root covers every id at depth 0 and carries the tree's seed.
        std::vector<Node> level{{0, n, 0, seed}};
        while (!level.empty()) {
            std::vector<Node> next;
            for (const Node& node : level) {
                // Copies the node's current slice of ids, in the order earlier partitions left
                // them.
                auto leaf = [&] { out.emplace_back(ids.begin() + node.start, ids.begin() + node.end); };
                const std::size_t size = node.end - node.start;
                std::optional<RefPlane> plane;
                // With leaf size 0 even a one-point node tries for a plane, which fails or is
                // all-NaN, so it still ends as a leaf.
                if (size > leaf_size && node.depth < max_depth)
                    plane = reference_plane(data, dim, ids, node.start, size, node.seed, angular);
                if (!plane) {
                    leaf();
                    continue;
                }
                // Two-pointer partition: a point going right is swapped with ids[h - 1] while i
                // stays put, so the point swapped in is examined next. Afterwards [start, i) is
                // the left child and [i, end) the right.
                std::size_t i = node.start, h = node.end;
                while (i < h) {
                    const std::int32_t p = ids[i];
                    const float m = tree_dot(data.data() + static_cast<std::size_t>(p) * dim, dim, plane->normal.data(), dim) +
                                    plane->offset;
                    bool right;
                    // Margins strictly inside (-1e-8, 1e-8) are ties, settled by the low bit of a
                    // hash of the node seed and the point id, so a tie does not depend on where
                    // the point sits in ids. Margins of exactly ±1e-8 are not ties.
                    if (std::fabs(m) < 1e-8f)
                        right = (splitmix64(node.seed ^ static_cast<std::uint64_t>(p)) & 1) == 1;
                    else
                        right = m >= 0.0f;
                    if (right)
                        std::swap(ids[i], ids[--h]);
                    else
                        ++i;
                }
                // An empty side would repeat the same node, so a one-sided partition makes the
                // node a leaf, its ids kept in their partitioned order.
                if (i == node.start || i == node.end) {
                    leaf();
                    continue;
                }
                // Each child gets its own seed, mixed from the parent's with a different fixed
                // constant for left and right; pushing left before right keeps the next level in
                // node order.
                next.push_back({node.start, i, node.depth + 1, splitmix64(node.seed ^ 0x94D049BB133111EBull)});
                next.push_back({i, node.end, node.depth + 1, splitmix64(node.seed ^ 0xD1B54A32D192ED03ull)});
            }
            // Every leaf of one level is emitted before any node of the next level is examined.
            level = std::move(next);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------

enum class Fill { uniform, grid, tiny_rows, some_nan, near_parallel };

// Uniform values in [-1, 1); small integers (grid: exact ties and duplicate rows); or
// grid rows of which every third is scaled down to a norm below 1e-8 (near-zero
// sample points and near-coincident pairs); uniform rows with a NaN in every 17th; or
// rows (s, k 1e-9 s, ...) with s in 1..3, whose directions differ by less than 1e-8.
std::vector<float> make_data(std::size_t n, std::size_t dim, std::uint64_t seed, Fill fill) {
    SeededGenerator g = seed_generator_from_u64(seed);
    std::vector<float> data(n * dim);
    for (float& v : data)
        v = fill == Fill::uniform ? g.unit_priority() * 2.0f - 1.0f : static_cast<float>(g.uniform_index(4)) - 1.0f;
    if (fill == Fill::tiny_rows) {
        // Rows 0, 3, 6 and so on are scaled by 1e-9.
        for (std::size_t p = 0; p < n; p += 3)
            for (std::size_t k = 0; k < dim; ++k) data[p * dim + k] *= 1e-9f;
    }
    if (fill == Fill::near_parallel) {
        for (std::size_t p = 0; p < n; ++p) {
            const float scale = static_cast<float>(1 + g.uniform_index(3));
            // Coordinate 0 becomes the scale s in 1..3, and every other coordinate becomes its
            // grid value times 1e-9 s.
            for (std::size_t k = 0; k < dim; ++k) data[p * dim + k] = k == 0 ? scale : data[p * dim + k] * 1e-9f * scale;
        }
    }
    if (fill == Fill::some_nan && dim > 0) {
        // Rows 5, 22, 39 and so on get a NaN in column p % dim; the dim > 0 guard keeps the modulo
        // away from zero.
        for (std::size_t p = 5; p < n; p += 17) data[p * dim + p % dim] = std::numeric_limits<float>::quiet_NaN();
    }
    return data;
}

// Seeds a fresh generator from seed on every call, so calls with equal seeds start from equal
// generator states.
ForestLeaves build(const std::vector<float>& data, std::size_t n, std::size_t dim, std::size_t n_trees,
                   std::uint64_t leaf_size, std::uint64_t seed, bool angular, std::uint64_t max_depth,
                   std::uint64_t width) {
    SeededGenerator g = seed_generator_from_u64(seed);
    return build_leaf_forest_breadth_first(data, n, dim, n_trees, leaf_size, g, angular, max_depth, width);
}

// Splits the concatenated leaves back into trees by counting points: every tree
// holds each id exactly once, with no empty leaf (n >= 1).
void expect_trees_partition(const ForestLeaves& leaves, std::size_t n, std::size_t n_trees) {
    // li walks the concatenated leaves; each tree takes leaves until their sizes add up to n.
    std::size_t li = 0;
    for (std::size_t t = 0; t < n_trees; ++t) {
        std::vector<int> seen(n, 0);
        std::size_t count = 0;
        while (count < n) {
            ASSERT_LT(li, leaves.size()) << "tree " << t;
            ASSERT_FALSE(leaves[li].empty()) << "tree " << t;
            for (std::int32_t p : leaves[li]) {
                ASSERT_GE(p, 0);
                ASSERT_LT(static_cast<std::size_t>(p), n);
                // The post-increment catches an id repeated within one tree.
                ASSERT_EQ(seen[p]++, 0) << "tree " << t << " point " << p;
                ++count;
            }
            ++li;
        }
        ASSERT_EQ(count, n) << "tree " << t;
    }
    // No leaves may remain after the last tree.
    EXPECT_EQ(li, leaves.size());
}

// One comparison case: point count, dimension, tree count, leaf size, metric, data fill and depth
// cap.
struct ReferenceCase {
    std::size_t n, dim, n_trees;
    std::uint64_t leaf_size;
    bool angular;
    Fill fill;
    std::uint64_t max_depth;
};

// For each case, builds the reference forest once and compares it with the batched builder at
// widths 1, 3 and 8, each run starting from a generator seeded like the reference's.
void run_reference_cases() {
    const Fill U = Fill::uniform, G = Fill::grid, Z = Fill::tiny_rows, N = Fill::some_nan,
               P = Fill::near_parallel;
    // The cases cover dimensions 0 and 1 up to 33, leaf sizes 0 and 1, depth caps 3 and 4, and
    // every fill under both metrics.
    const ReferenceCase cases[] = {
        {200, 1, 5, 3, false, U, DEPTH_LIMIT},  {200, 1, 5, 3, true, U, DEPTH_LIMIT},
        {300, 2, 6, 0, false, G, DEPTH_LIMIT},  {300, 2, 6, 1, true, G, DEPTH_LIMIT},
        {250, 3, 9, 4, false, U, DEPTH_LIMIT},  {250, 3, 9, 4, true, G, DEPTH_LIMIT},
        {400, 5, 4, 6, false, G, DEPTH_LIMIT},  {400, 5, 4, 6, true, U, DEPTH_LIMIT},
        {350, 7, 7, 2, false, U, 3},            {350, 7, 7, 2, true, G, 4},
        {150, 7, 3, 0, false, G, DEPTH_LIMIT},  {150, 0, 3, 0, false, U, DEPTH_LIMIT},
        {300, 2, 6, 1, false, Z, DEPTH_LIMIT},  {300, 4, 6, 1, true, Z, DEPTH_LIMIT},
        {300, 3, 6, 2, false, N, DEPTH_LIMIT},  {300, 3, 6, 2, true, N, DEPTH_LIMIT},
        {200, 2, 6, 1, false, P, DEPTH_LIMIT},  {200, 3, 6, 1, true, P, DEPTH_LIMIT},
        {180, 20, 3, 5, false, U, DEPTH_LIMIT}, {180, 33, 3, 5, true, U, DEPTH_LIMIT},
    };
    // Incremented before use, so the first case uses seed 12 and each case gets its own data and
    // tree seeds.
    std::uint64_t seed = 11;
    for (const ReferenceCase& c : cases) {
        ++seed;
        SCOPED_TRACE("n=" + std::to_string(c.n) + " dim=" + std::to_string(c.dim) + " angular=" +
                     std::to_string(c.angular) + " fill=" + std::to_string(static_cast<int>(c.fill)));
        const std::vector<float> data = make_data(c.n, c.dim, seed, c.fill);
        // ref_gen is not touched after the reference build, so comparing it with g checks that the
        // builder drew the same number of seeds.
        SeededGenerator ref_gen = seed_generator_from_u64(seed);
        const ForestLeaves expected =
            reference_forest(data, c.n, c.dim, c.n_trees, c.leaf_size, ref_gen, c.angular, c.max_depth);
        for (std::uint64_t width : {1, 3, 8}) {
            SeededGenerator g = seed_generator_from_u64(seed);
            const ForestLeaves got =
                build_leaf_forest_breadth_first(data, c.n, c.dim, c.n_trees, c.leaf_size, g, c.angular, c.max_depth, width);
            ASSERT_EQ(got, expected) << "width " << width;
            EXPECT_EQ(g, ref_gen);
        }
        // Checks that the reference itself partitions every tree; the builder's output has already
        // been shown equal to it.
        expect_trees_partition(expected, c.n, c.n_trees);
    }
}

TEST(BreadthFirstForest, MatchesPlainLevelOrderBuilder) { run_reference_cases(); }

TEST(BreadthFirstForest, MatchesPlainLevelOrderBuilderPortable) {
    // The guard stays alive for the whole run, so every reference case is repeated under it.
    ForcePortableForTesting portable;
    run_reference_cases();
}

// The same leaves for every batch width and every pool size.
void expect_width_and_thread_invariance(const std::vector<float>& data, std::size_t n, std::size_t dim,
                                        std::size_t n_trees, std::uint64_t leaf_size, bool angular) {
    // The width-1 build from seed 5, run without a pool, is the baseline every width and pool size
    // must reproduce.
    const ForestLeaves base = build(data, n, dim, n_trees, leaf_size, 5, angular, DEPTH_LIMIT, 1);
    expect_trees_partition(base, n, n_trees);
    for (int threads : {1, 2, 8}) {
        WorkerPool pool(threads);
        // Widths run from 1 to MAX_TREE_BATCH_WIDTH inclusive, the full range the entry check
        // accepts.
        for (std::uint64_t width = 1; width <= MAX_TREE_BATCH_WIDTH; ++width) {
            const ForestLeaves got =
                pool.execute([&] { return build(data, n, dim, n_trees, leaf_size, 5, angular, DEPTH_LIMIT, width); });
            ASSERT_EQ(got, base) << "threads " << threads << " width " << width << " angular " << angular;
        }
    }
}

TEST(BreadthFirstForest, SameLeavesForEveryBatchWidthAndThreadCount) {
    const std::vector<float> uniform = make_data(3000, 13, 77, Fill::uniform);
    // Grid data brings exact ties and duplicate rows into the comparison.
    const std::vector<float> grid = make_data(1500, 6, 78, Fill::grid);
    for (bool angular : {false, true}) {
        expect_width_and_thread_invariance(uniform, 3000, 13, 11, 8, angular);
        expect_width_and_thread_invariance(grid, 1500, 6, 9, 3, angular);
    }
}

TEST(BreadthFirstForest, SameLeavesForEveryBatchWidthAndThreadCountPortable) {
    ForcePortableForTesting portable;
    const std::vector<float> uniform = make_data(2000, 11, 79, Fill::uniform);
    expect_width_and_thread_invariance(uniform, 2000, 11, 10, 6, false);
    expect_width_and_thread_invariance(uniform, 2000, 11, 10, 6, true);
}

// Leaves come out level by level: a leaf at depth 1 precedes the depth-2 leaves of
// its sibling, even when that sibling is the left child. Three groups of equal rows
// on a line: whatever pair the root samples, one child is a single group (a leaf at
// depth 1) and the other holds two groups, split once more unless it samples two
// equal rows.
TEST(BreadthFirstForest, LeavesComeOutLevelByLevel) {
    // Dimension 1: value 0 at ids 0, 4, 6; value 1 at ids 2, 5; value 100 at ids 1, 3, 7.
    const std::vector<float> data = {0, 100, 1, 100, 0, 1, 0, 100};
    const std::size_t n = 8;
    bool saw_pure_right_child = false;
    for (std::uint64_t seed = 0; seed < 64; ++seed) {
        // Depth cap 1 allows only the root split, so its two children come back as leaves.
        const ForestLeaves root_split = build(data, n, 1, 1, 1, seed, false, 1, 1);
        if (root_split.size() != 2) continue;  // the root sampled two equal rows
        const ForestLeaves full = build(data, n, 1, 1, 1, seed, false, DEPTH_LIMIT, 1);
        if (full.size() == 2) continue;  // the mixed child sampled two equal rows
        // The mixed child holds two distinct values, so its bisector separates them into two
        // groups of equal rows that cannot split again: three leaves in all.
        ASSERT_EQ(full.size(), 3u);
        auto pure = [&](const std::vector<std::int32_t>& leaf) {
            return std::all_of(leaf.begin(), leaf.end(), [&](std::int32_t p) { return data[p] == data[leaf[0]]; });
        };
        const bool left_pure = pure(root_split[0]);
        const bool right_pure = pure(root_split[1]);
        ASSERT_NE(left_pure, right_pure);
        const std::vector<std::int32_t>& pure_child = left_pure ? root_split[0] : root_split[1];
        const std::vector<std::int32_t>& mixed_child = left_pure ? root_split[1] : root_split[0];
        // Even when the pure child is the right one, its depth-1 leaf precedes the two depth-2
        // leaves of the mixed left child.
        EXPECT_EQ(full[0], pure_child) << "seed " << seed;
        std::vector<std::int32_t> rest = full[1];
        rest.insert(rest.end(), full[2].begin(), full[2].end());
        std::vector<std::int32_t> mixed_sorted = mixed_child;
        std::sort(rest.begin(), rest.end());
        std::sort(mixed_sorted.begin(), mixed_sorted.end());
        EXPECT_EQ(rest, mixed_sorted) << "seed " << seed;
        EXPECT_TRUE(pure(full[1]) && pure(full[2]));
        // Ensures at least one seed tested the case where the pure child is on the right.
        saw_pure_right_child |= right_pure;
    }
    EXPECT_TRUE(saw_pure_right_child);
}

// Margins of exactly +1e-8 and -1e-8 are not ties, zero is a tie settled by the
// node seed and the point, NaN goes left. The root's sample pair is recomputed from
// the seed chain; only seeds whose root samples the rows -1 and 1 are used, so the
// plane is x = 0 with normal +1 or -1.
TEST(BreadthFirstForest, TieBoundaryAndNaNMargins) {
    const std::vector<float> data = {-1.0f, 1.0f, 1e-8f, -1e-8f, 0.0f, NaN};
    // The ±1e-8 boundary checks below rely on data[2] having exactly this bit pattern.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(data[2]), 0x322BCC77u);
    const std::size_t n = data.size();
    int used_seeds = 0;
    int tie_went_right = 0;
    for (std::uint64_t seed = 0; seed < 4000 && used_seeds < 48; ++seed) {
        SeededGenerator run = seed_generator_from_u64(seed);
        // The run generator's first draw is the root seed of the only tree.
        const std::uint64_t root_seed = run.next_u64();
        // Replays reference_plane's sampling for the six-point root.
        SeededGenerator node = seed_generator_from_u64(root_seed);
        const std::uint64_t i = node.uniform_index(n);
        std::uint64_t j = node.uniform_index(n);
        while (j == i) j = node.uniform_index(n);
        // Keeps only roots that sample rows 0 and 1 (values -1 and 1). The plane is then x = 0
        // with offset 0, and normal +1 when j is 1 or -1 when j is 0.
        if (std::min(i, j) != 0 || std::max(i, j) != 1) continue;
        ++used_seeds;
        for (bool portable : {false, true}) {
            std::optional<ForcePortableForTesting> force;
            if (portable) force.emplace();
            // Leaf size 0 and depth cap 1: only the root splits, so leaves[0] and leaves[1] are
            // its two sides.
            const ForestLeaves leaves = build(data, n, 1, 1, 0, seed, false, 1, 1);
            ASSERT_EQ(leaves.size(), 2u);
            auto side_of = [&](std::int32_t p) {
                const auto& left = leaves[0];
                // Side 1 means the point is absent from the left leaf.
                return std::find(left.begin(), left.end(), p) == left.end() ? 1 : 0;
            };
            // The right sample lies on the positive side; +1e-8 relative to it.
            const std::int32_t left_sample = static_cast<std::int32_t>(i);
            const std::int32_t right_sample = static_cast<std::int32_t>(j);
            EXPECT_EQ(side_of(left_sample), 0);
            EXPECT_EQ(side_of(right_sample), 1);
            const std::int32_t plus_eps = right_sample == 1 ? 2 : 3;  // margin exactly +1e-8
            EXPECT_EQ(side_of(plus_eps), 1) << "seed " << seed;
            EXPECT_EQ(side_of(5 - plus_eps), 0) << "seed " << seed;  // margin exactly -1e-8
            // Id 5's margin is NaN, for which both fabs(m) < 1e-8 and m >= 0 are false.
            EXPECT_EQ(side_of(5), 0) << "NaN margin, seed " << seed;
            // Id 4 has value 0 and so margin 0 under either normal: a tie placed by the low bit of
            // splitmix64(root_seed ^ 4).
            const int tie_side = static_cast<int>(splitmix64(root_seed ^ 4u) & 1u);
            EXPECT_EQ(side_of(4), tie_side) << "seed " << seed;
            // Counted on the default pass only, so tie_went_right can be compared with used_seeds.
            if (!portable) tie_went_right += tie_side;
        }
    }
    ASSERT_GE(used_seeds, 40);
    // Both tie outcomes must occur among the used seeds.
    EXPECT_GT(tie_went_right, 0);
    EXPECT_LT(tie_went_right, used_seeds);
}

// Two points 1.5e-8 apart: the normal is kept (its norm is not below 1e-8) but both
// samples have margins of about 7.5e-9, so the hash bits alone place them. All
// right, like all left, makes the root a leaf; its ids keep the partition's order.
TEST(BreadthFirstForest, TiedSamplesMayAllGoOneWay) {
    const std::vector<float> data = {0.0f, 1.5e-8f};
    int seen[2][2] = {};
    for (std::uint64_t seed = 0; seed < 64; ++seed) {
        SeededGenerator run = seed_generator_from_u64(seed);
        const std::uint64_t root_seed = run.next_u64();
        // bit0 places point 0 and bit1 places point 1, whichever of them is the left sample.
        const int bit0 = static_cast<int>(splitmix64(root_seed ^ 0u) & 1u);
        const int bit1 = static_cast<int>(splitmix64(root_seed ^ 1u) & 1u);
        ++seen[bit0][bit1];
        // Partition traces: both right swaps id 0 to the end and yields one leaf {1, 0}; bit0 = 1
        // with bit1 = 0 leaves id 1 at the front, giving left {1} and right {0}. Single-point
        // children then become leaves under both leaf sizes, with 0 by a failed plane and with 1
        // by size.
        ForestLeaves expected;
        if (bit0 == 0 && bit1 == 0) expected = {{0, 1}};
        if (bit0 == 1 && bit1 == 1) expected = {{1, 0}};
        if (bit0 == 1 && bit1 == 0) expected = {{1}, {0}};
        if (bit0 == 0 && bit1 == 1) expected = {{0}, {1}};
        for (std::uint64_t leaf_size : {0, 1})
            EXPECT_EQ(build(data, 2, 1, 1, leaf_size, seed, false, DEPTH_LIMIT, 1), expected) << "seed " << seed;
    }
    // All four bit combinations must occur among the 64 seeds.
    for (auto& row : seen)
        for (int count : row) EXPECT_GT(count, 0);
}

TEST(BreadthFirstForest, ZeroTreesDrawNothing) {
    const std::vector<float> data = make_data(50, 3, 1, Fill::uniform);
    // With n = 0 the span is empty, so zero trees are checked both with and without points.
    for (std::size_t n : {std::size_t{0}, std::size_t{50}}) {
        SeededGenerator g = seed_generator_from_u64(9);
        const SeededGenerator before = g;
        const ForestLeaves leaves = build_leaf_forest_breadth_first(std::span<const float>(data).first(n * 3), n, 3,
                                                                    0, 5, g, false, DEPTH_LIMIT, 4);
        EXPECT_TRUE(leaves.empty());
        EXPECT_EQ(g, before);
    }
}

// Cases whose every tree is one leaf with the ids 0..n-1 in order, and which still
// draw exactly one seed per tree.
TEST(BreadthFirstForest, SingleLeafPerTree) {
    struct Case {
        const char* what;
        std::vector<float> data;
        std::size_t n, dim;
        std::uint64_t leaf_size, max_depth;
    };
    const std::vector<float> random = make_data(40, 4, 3, Fill::uniform);
    std::vector<float> equal_rows;
    // Thirty identical rows: every sampled pair differs by zero, so no plane forms.
    for (int i = 0; i < 30; ++i) equal_rows.insert(equal_rows.end(), {0.5f, -2.0f, 3.0f});
    std::vector<float> nan_rows = make_data(25, 3, 4, Fill::uniform);
    for (std::size_t p = 0; p < 25; ++p) nan_rows[p * 3 + p % 3] = NaN;  // every sample pair has a NaN
    // All-zero rows fail every norm check in both metrics.
    const std::vector<float> zero_rows(20 * 5, 0.0f);
    // Each case stops at the root: n at most the leaf size, depth cap 0, or no usable plane. A NaN
    // plane sends every point left, and that one-sided partition keeps the ids in order.
    const Case cases[] = {
        {"no points", {}, 0, 4, 5, DEPTH_LIMIT},
        {"no points, leaf size 0", {}, 0, 4, 0, DEPTH_LIMIT},
        {"n equals leaf size", random, 40, 4, 40, DEPTH_LIMIT},
        {"max depth 0", random, 40, 4, 1, 0},
        {"all rows equal", equal_rows, 30, 3, 2, DEPTH_LIMIT},
        {"a NaN in every row", nan_rows, 25, 3, 2, DEPTH_LIMIT},
        {"zero rows", zero_rows, 20, 5, 1, DEPTH_LIMIT},
        {"dim 0", {}, 20, 0, 1, DEPTH_LIMIT},
        {"one point, leaf size 0", {1.0f, 2.0f}, 1, 2, 0, DEPTH_LIMIT},
    };
    std::vector<std::int32_t> expected_leaf;
    for (const Case& c : cases) {
        expected_leaf.resize(c.n);
        std::iota(expected_leaf.begin(), expected_leaf.end(), 0);
        for (bool angular : {false, true}) {
            for (std::uint64_t width : {1, 3}) {
                SeededGenerator g = seed_generator_from_u64(21);
                SeededGenerator expected_gen = g;
                // Five trees, so the builder must make exactly five draws.
                for (int t = 0; t < 5; ++t) expected_gen.next_u64();
                const ForestLeaves leaves = build_leaf_forest_breadth_first(c.data, c.n, c.dim, 5, c.leaf_size, g,
                                                                            angular, c.max_depth, width);
                // Five copies of the same leaf; with n = 0 each tree still yields one empty leaf.
                EXPECT_EQ(leaves, ForestLeaves(5, expected_leaf)) << c.what << " angular " << angular;
                EXPECT_EQ(g, expected_gen) << c.what;
            }
        }
    }
}

// A node of one point is tried with leaf size 0, fails (its two samples coincide) and
// becomes a leaf at its own level: the same forest as with leaf size 1.
TEST(BreadthFirstForest, LeafSizeZeroEqualsLeafSizeOne) {
    const std::vector<float> data = make_data(120, 3, 6, Fill::uniform);
    std::vector<float> with_nan = data;
    // Row 7 gets a NaN in column 1.
    with_nan[7 * 3 + 1] = NaN;
    for (const std::vector<float>* d : {&data, static_cast<const std::vector<float>*>(&with_nan)}) {
        for (bool angular : {false, true}) {
            const ForestLeaves zero = build(*d, 120, 3, 4, 0, 8, angular, DEPTH_LIMIT, 4);
            EXPECT_EQ(zero, build(*d, 120, 3, 4, 1, 8, angular, DEPTH_LIMIT, 4));
            expect_trees_partition(zero, 120, 4);
            const std::size_t singletons = static_cast<std::size_t>(
                std::count_if(zero.begin(), zero.end(), [](const auto& leaf) { return leaf.size() == 1; }));
            // More than 240 single-point leaves across the four trees, so leaf size 0 really does
            // meet one-point nodes.
            EXPECT_GT(singletons, 4u * 60u);
        }
    }
}

using test_support::failure_text;

TEST(BreadthFirstForest, EntryChecksFailWithTheirTexts) {
    // Twelve floats where n * dim calls for ten; the length check reports both numbers.
    const std::vector<float> data(12, 1.0f);
    SeededGenerator g = seed_generator_from_u64(1);
    const SeededGenerator before = g;
    EXPECT_EQ(failure_text([&] { build_leaf_forest_breadth_first(data, 5, 2, 3, 1, g, false, DEPTH_LIMIT, 2); }),
              "assertion `left == right` failed\n  left: 12\n right: 10");
    EXPECT_EQ(failure_text([&] {
                  // 2^31 points exceed the int32 ids; dim 0 makes the required data length 0, so
                  // only the count check can fail.
                  build_leaf_forest_breadth_first({}, std::uint64_t{1} << 31, 0, 3, 1, g, false, DEPTH_LIMIT, 2);
              }),
              "assertion failed: n_points <= i32::MAX as usize");
    // Widths 0 and 9 lie outside the accepted range, and the width check fires even with no trees.
    for (std::uint64_t width : {std::uint64_t{0}, std::uint64_t{9}}) {
        for (std::uint64_t n_trees : {0, 3}) {
            EXPECT_EQ(failure_text([&] {
                          build_leaf_forest_breadth_first(data, 6, 2, n_trees, 1, g, false, DEPTH_LIMIT, width);
                      }),
                      "assertion failed: (1..=MAX_TREE_BATCH_WIDTH).contains(&tree_batch_width)");
        }
    }
    // None of the failed calls drew from the generator.
    EXPECT_EQ(g, before);
    // The largest point count passes the count check (dim 0 keeps the data empty).
    EXPECT_EQ(failure_text([&] {
                  build_leaf_forest_breadth_first({}, std::numeric_limits<std::int32_t>::max(), 0, 0, 1, g, false,
                                                  DEPTH_LIMIT, 2);
              }),
              "<no failure>");
}

TEST(BreadthFirstForest, Margins8EqualTreeDotBitForBit) {
    // margins8_avx2 and tree_dot_avx2 are called directly, so the test needs both CPU features.
    if (!CpuFeatures::has_avx2_fma()) GTEST_SKIP() << "no AVX2 and FMA";
    SeededGenerator g = seed_generator_from_u64(31);
    auto value = [&] {
        // Mixed magnitudes so that the summation order shows in the last bits.
        const float u = g.unit_priority() * 2.0f - 1.0f;
        // u is scaled by 2^(k - 12) with k in 0..23, so scales span 2^-12 to 2^11.
        return u * std::ldexp(1.0f, static_cast<int>(g.uniform_index(24)) - 12);
    };
    // Dimension 0, plus sizes below, at and across multiples of 8.
    for (std::size_t dim : {0, 1, 7, 8, 9, 16, 31, 64, 100, 131}) {
        std::vector<float> row(dim);
        std::vector<std::vector<float>> normals(8, std::vector<float>(dim));
        for (int rep = 0; rep < 20; ++rep) {
            for (float& v : row) v = value();
            for (auto& nrm : normals)
                for (float& v : nrm) v = value();
            // Every count from 0 to 8 normals per call.
            for (std::size_t count = 0; count <= 8; ++count) {
                const float* ptrs[8] = {};
                for (std::size_t i = 0; i < count; ++i)
                    ptrs[i] = (rep + i) % 5 == 3 ? nullptr : normals[i].data();  // some absent entries
                float out[8];
                // The NaN prefill makes any slot left unwritten fail, since no expected value is
                // NaN.
                std::fill(out, out + 8, NaN);
                margins8_avx2(row.data(), dim, ptrs, count, out);
                for (std::size_t i = 0; i < 8; ++i) {
                    const float expected =
                        i < count && ptrs[i] != nullptr ? tree_dot_avx2(row.data(), dim, ptrs[i], dim) : 0.0f;
                    EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(expected))
                        << "dim " << dim << " count " << count << " slot " << i;
                }
            }
        }
    }
}

}  // namespace
}  // namespace quelm
