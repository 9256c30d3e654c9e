/*
 * Checks the int8 distance and the greedy graph search over int8 codes. The distance test pins
 * down clamping to [-1, 1], NaN passing through, and the exact grouping of the float
 * multiplications. The search tests run on a 64-vertex ring whose codes lie on a circle, so the
 * nearest vertex to any code is known in advance. They compare whole results and generator states
 * exactly: a rerun on a used workspace and a portable run must match, a zero width must draw
 * nothing, and a search without tree seeds must make exactly width draws. Supplying int8 trees,
 * even an empty list, stops the float trees from being read.
 */
#include "search/quantized_greedy_search.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/internal_failure.hpp"
#include "core/seeded_generator.hpp"
#include "distance/cpu_features.hpp"

namespace quelm {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(QuantizedDistance, ClampsAndSpecialRows) {
    const std::vector<std::int8_t> q = {100, -50};
    const std::vector<std::int8_t> row = {80, 40};  // dot 6000
    const std::vector<std::int8_t> zero = {0, 0};
    // s = 6000 × 1e-4 = 0.6 lies inside [-1, 1], so the distance is 1 - s = 0.4; the expectation
    // is written as the same float expression so that EXPECT_EQ can compare exactly.
    EXPECT_EQ(quantized_distance(q.data(), row.data(), 2, 1e-4f, 1.0f), 1.0f - (6000.0f * 1e-4f));
    EXPECT_EQ(quantized_distance(q.data(), row.data(), 2, 1e-3f, 1.0f), 0.0f);   // s = 6 above 1
    EXPECT_EQ(quantized_distance(q.data(), row.data(), 2, -1e-3f, 1.0f), 2.0f);  // s = -6 below -1
    // A zero row, a zero factor or a zero query makes the product 0, so the distance is 1 whatever
    // the other scale is.
    EXPECT_EQ(quantized_distance(q.data(), zero.data(), 2, 5.0f, 3.0f), 1.0f);
    EXPECT_EQ(quantized_distance(q.data(), row.data(), 2, 5.0f, 0.0f), 1.0f);
    EXPECT_EQ(quantized_distance(zero.data(), row.data(), 2, 0.0f, 0.25f), 1.0f);
    // A NaN factor is not clamped away: the distance comes back NaN.
    EXPECT_TRUE(std::isnan(quantized_distance(q.data(), row.data(), 2, 1e-4f, kNaN)));
    // The two multiplications in order: (f32(dot) x query scale) x factor.
    const float a = 3e-5f, b = 1.1f;
    // EXPECT_EQ compares exactly, so this pins the grouping given in the comment above rather than
    // dot × (a × b).
    EXPECT_EQ(quantized_distance(q.data(), row.data(), 2, a, b), 1.0f - ((6000.0f * a) * b));
}

// A ring of n vertices, each linked to its two neighbours; codes on a circle.
struct Ring {
    std::uint64_t n = 64;
    std::uint64_t dim = 2;
    // Two int8 values per vertex, 127·cos and 127·sin of its angle, rounded to the nearest
    // integer.
    std::vector<std::int8_t> codes;
    // The reciprocal of each code's length, so that dot × query scale × factor is the cosine
    // between the query code and the vertex code.
    std::vector<float> factors;
    SearchGraph graph;

    Ring() {
        for (std::uint64_t v = 0; v < n; ++v) {
            // Vertex v sits at angle 2πv/64; vertex 32 is at π, which rounds to the code (-127,
            // 0).
            const double angle = 2 * M_PI * double(v) / double(n);
            codes.push_back(static_cast<std::int8_t>(std::lround(127 * std::cos(angle))));
            codes.push_back(static_cast<std::int8_t>(std::lround(127 * std::sin(angle))));
            const float norm = std::sqrt(float(codes[2 * v]) * codes[2 * v] + float(codes[2 * v + 1]) * codes[2 * v + 1]);
            factors.push_back(1.0f / norm);
        }
        graph.n_vertices = n;
        graph.row_offsets.push_back(0);
        for (std::uint64_t v = 0; v < n; ++v) {
            // Adding n before the modulo keeps the unsigned arithmetic from wrapping below zero:
            // vertex 0's neighbours are 63 and 1.
            graph.neighbors.push_back(static_cast<std::int32_t>((v + n - 1) % n));
            graph.neighbors.push_back(static_cast<std::int32_t>((v + 1) % n));
            // row_offsets ends with n + 1 entries: vertex v's neighbours are neighbors[2v, 2v +
            // 2).
            graph.row_offsets.push_back(static_cast<std::int32_t>(graph.neighbors.size()));
        }
    }

    // Runs the int8 search for code q with an all-zero float query; only the width, the generator,
    // the workspace and the two tree lists vary between tests.
    QuantizedSearchResult search(const std::vector<std::int8_t>& q, std::uint64_t width, SeededGenerator& g,
                                 QueryWorkspace& ws, const std::vector<FlatTree>& trees = {},
                                 const std::vector<Int8FlatTree>* int8_trees = nullptr) const {
        const std::vector<float> query(dim, 0.0f);
        // The query scale is 1/|q|, so with the row factors the product is a cosine and q's
        // distance to its own vertex is 1 - 1 = 0 up to rounding.
        const float qs = 1.0f / std::sqrt(float(q[0]) * q[0] + float(q[1]) * q[1]);
        return quantized_greedy_search(query, q, qs, codes, factors, dim, graph, trees, 1, width, 0.5f, 0.0f, g, ws,
                                       int8_trees, 1.0f);
    }
};

TEST(QuantizedGreedySearch, WalksToTheNearestCodes) {
    const Ring ring;
    QueryWorkspace ws(ring.n, 1);
    const std::vector<std::int8_t> q = {ring.codes[2 * 20], ring.codes[2 * 20 + 1]};  // the code of vertex 20
    SeededGenerator g = seed_generator_from_u64(42);
    const QuantizedSearchResult r = ring.search(q, 5, g, ws);
    ASSERT_EQ(r.ids.size(), 5u);
    // Vertex 20 itself comes first, at distance about 0, and the remaining four ascend.
    EXPECT_EQ(r.ids[0], 20u);
    EXPECT_NEAR(r.distances[0], 0.0f, 1e-6f);
    for (std::size_t i = 1; i < r.ids.size(); ++i) EXPECT_LE(r.distances[i - 1], r.distances[i]);
    // The same search on a used workspace, and in the portable form, answers alike.
    SeededGenerator g2 = seed_generator_from_u64(42);
    // The workspace is reused without a reset, and the generator is reseeded with the same value
    // so that the two runs are comparable.
    const QuantizedSearchResult again = ring.search(q, 5, g2, ws);
    EXPECT_EQ(again.ids, r.ids);
    EXPECT_EQ(again.distances, r.distances);
    // From here on the search runs in the portable form and must still match the first result
    // exactly.
    ForcePortableForTesting portable;
    SeededGenerator g3 = seed_generator_from_u64(42);
    const QuantizedSearchResult slow = ring.search(q, 5, g3, ws);
    EXPECT_EQ(slow.ids, r.ids);
    EXPECT_EQ(slow.distances, r.distances);
}

TEST(QuantizedGreedySearch, WidthZeroDrawsNothingAndAnswersNothing) {
    const Ring ring;
    QueryWorkspace ws(ring.n, 1);
    SeededGenerator g = seed_generator_from_u64(5);
    // A copy of the generator state; equality after the call shows that no draw was made.
    const SeededGenerator before = g;
    const QuantizedSearchResult r = ring.search({127, 0}, 0, g, ws);
    EXPECT_TRUE(r.ids.empty());
    EXPECT_TRUE(r.distances.empty());
    EXPECT_EQ(g, before);
}

TEST(QuantizedGreedySearch, WithoutTreeSeedsTheTopUpDrawsTheWidth) {
    const Ring ring;  // 64 vertices: every draw is accepted
    QueryWorkspace ws(ring.n, 1);
    SeededGenerator g = seed_generator_from_u64(9);
    SeededGenerator expected = g;
    // Seven uniform_index(64) draws: the search must take exactly this much from g and nothing
    // else.
    for (int i = 0; i < 7; ++i) expected.uniform_index(ring.n);
    ring.search({127, 0}, 7, g, ws);
    EXPECT_EQ(g, expected);
}

TEST(QuantizedGreedySearch, Int8TreesReplaceTheFloatTrees) {
    const Ring ring;
    QueryWorkspace ws(ring.n, 1);
    // A float32 tree whose one leaf holds an id beyond the graph: descending it fails.
    std::vector<FlatTree> trees(1);
    trees[0].dim = 2;
    trees[0].node_count = 1;
    trees[0].hyperplanes = {0, 0};
    trees[0].offsets = {0};
    // The single node's children pair {0, -1} makes it a leaf over leaf_indices[0, 1).
    trees[0].children = {{0, -1}};
    // 1000 is past the 64 vertices, so seeding from this leaf raises InternalFailure.
    trees[0].leaf_indices = {1000};
    SeededGenerator g = seed_generator_from_u64(1);
    EXPECT_THROW(ring.search({127, 0}, 3, g, ws, trees), InternalFailure);
    // With int8 trees given (even none), the float32 trees are not consulted.
    const std::vector<Int8FlatTree> none;
    SeededGenerator g2 = seed_generator_from_u64(1);
    // Passing a pointer, even to an empty list, switches seeding to int8 trees, and the search
    // still returns the full width of 3.
    EXPECT_EQ(ring.search({127, 0}, 3, g2, ws, trees, &none).ids.size(), 3u);
    // An int8 tree whose leaf holds vertex 32 seeds the search with it.
    std::vector<Int8FlatTree> int8(1);
    int8[0].dim = 2;
    int8[0].node_count = 1;
    int8[0].codes = {0, 0};
    int8[0].scales = {0};
    int8[0].offsets = {0};
    int8[0].children = {{0, -1}};
    int8[0].leaf_indices = {32};
    SeededGenerator g3 = seed_generator_from_u64(1);
    // (-127, 0) is vertex 32's code, so with width 1 the tree seed is already the answer.
    const QuantizedSearchResult r = ring.search({-127, 0}, 1, g3, ws, trees, &int8);
    ASSERT_EQ(r.ids.size(), 1u);
    EXPECT_EQ(r.ids[0], 32u);  // the seed is the nearest vertex (angle pi) and nothing beats it
}

}  // namespace
}  // namespace quelm
