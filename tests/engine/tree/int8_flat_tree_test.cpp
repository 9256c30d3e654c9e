/*
 * Checks that each flat-tree node's float hyperplane is quantized to one scale and dim signed int8
 * codes, and that the int8 margin is evaluated exactly. quantize_tree_int8 reads dim, node_count
 * and the node-major hyperplanes. make_int8_flat_tree moves a FlatTree into an Int8FlatTree that
 * keeps the tree's shape and drops the float rows. Int8FlatTree::margin sums code times query code
 * as an exact integer, then multiplies by the row scale and the query scale and adds the offset.
 * Margins are compared bit for bit, once with the detected dot form and once under
 * ForcePortableForTesting.
 */
#include "tree/int8_flat_tree.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/internal_failure.hpp"
#include "distance/cpu_features.hpp"
#include "tree/tree_builder.hpp"
#include "tree_test_data.hpp"

namespace quelm {
namespace {

// Non-finite inputs. A NaN element gets code 0, and an infinite magnitude gives an infinite scale
// with all codes 0.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Each row is one node's seven-value hyperplane with its expected scale and codes. The scale is
// the largest finite magnitude divided by 127, so a largest magnitude of 127 gives scale 1 and
// codes equal to the rounded values.
TEST(Int8Quantization, RowsOfEveryKind) {
    struct Row {
        std::vector<float> values;
        float scale;
        std::vector<std::int8_t> codes;
    };
    // Rows whose finite values are all zero, or that hold only zeros, NaNs or negative zeros,
    // expect scale 0 and all-zero codes.
    const std::vector<Row> rows = {
        // Scale 1: quotients are the values themselves; halves round away from zero.
        {{127, 2.5f, -2.5f, 0.5f, -0.0f, -127, 1.49f}, 1.0f, {127, 3, -3, 1, 0, -127, 1}},
        // A NaN gets code 0; the rest use the largest finite magnitude.
        {{kNaN, 63.5f, -127, 0, 0, 0, -0.5f}, 1.0f, {0, 64, -127, 0, 0, 0, -1}},
        {{0, 0, 0, 0, 0, 0, 0}, 0.0f, {0, 0, 0, 0, 0, 0, 0}},
        {{kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}, 0.0f, {0, 0, 0, 0, 0, 0, 0}},
        {{0, kNaN, 0, 0, kNaN, 0, 0}, 0.0f, {0, 0, 0, 0, 0, 0, 0}},
        {{kInf, 1, -kInf, 0, 0, 0, 0}, kInf, {0, 0, 0, 0, 0, 0, 0}},
        {{-0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f}, 0.0f, {0, 0, 0, 0, 0, 0, 0}},
        // Scale 1/127: the largest magnitude maps to -127, 0.3 to 38.1 -> 38.
        {{0.3f, -1.0f, 0, 0, 0, 0, 0}, 1.0f / 127.0f, {38, -127, 0, 0, 0, 0, 0}},
    };
    // Only dim, node_count and hyperplanes are filled. The quantizer takes node v's row from
    // hyperplanes[v * dim].
    FlatTree t;
    t.dim = 7;
    t.node_count = rows.size();
    // Rows are appended in node order, so row v occupies values v*7 through v*7+6.
    for (const Row& r : rows) t.hyperplanes.insert(t.hyperplanes.end(), r.values.begin(), r.values.end());
    const Int8TreeCodes q = quantize_tree_int8(t);
    ASSERT_EQ(q.scales.size(), rows.size());
    ASSERT_EQ(q.codes.size(), rows.size() * 7);
    for (std::size_t v = 0; v < rows.size(); ++v) {
        // Scales are compared as bit patterns. A plain float compare would accept -0.0 for the
        // all-negative-zero row and could not check the infinite scale exactly.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(q.scales[v]), std::bit_cast<std::uint32_t>(rows[v].scale)) << v;
        EXPECT_EQ(std::vector<std::int8_t>(q.codes.begin() + v * 7, q.codes.begin() + (v + 1) * 7), rows[v].codes)
            << "row " << v;
    }
}

// dim is left at 0. Quantization must throw InternalFailure, and its message is checked word for
// word.
TEST(Int8Quantization, DimensionZeroFails) {
    FlatTree t;
    t.node_count = 1;
    t.children = {{0, 0}};
    t.offsets = {0};
    try {
        quantize_tree_int8(t);
        // This line is reached only if no exception was thrown.
        FAIL();
    } catch (const InternalFailure& e) {
        EXPECT_STREQ(e.what(), "chunk size must be non-zero");
    }
}

// A tree built from zero points is one leaf with a zero hyperplane of dim 3, so it quantizes to a
// single scale of 0 and three zero codes.
TEST(Int8Quantization, BuiltTreesAndAssembly) {
    SeededGenerator g = seed_generator_from_u64(4);
    const FlatTree empty = build_flat_tree({}, 0, 3, 5, g, false, MAX_TREE_DEPTH);
    const Int8TreeCodes e = quantize_tree_int8(empty);
    EXPECT_EQ(e.scales, std::vector<float>{0.0f});
    EXPECT_EQ(e.codes, std::vector<std::int8_t>(3, 0));

    const std::uint64_t n = 600, dim = 19;
    const std::vector<float> data = tree_test::random_values(n * dim, 12);
    FlatTree tree = build_flat_tree(data, n, dim, 10, g, true, MAX_TREE_DEPTH);
    const Int8TreeCodes q = quantize_tree_int8(tree);
    ASSERT_EQ(q.scales.size(), tree.node_count);
    ASSERT_EQ(q.codes.size(), tree.node_count * dim);
    for (std::uint64_t v = 0; v < tree.node_count; ++v) {
        const float* h = tree.hyperplanes.data() + v * dim;
        const std::int8_t* c = q.codes.data() + v * dim;
        // A leaf (first child <= 0) carries an all-zero hyperplane, so its scale must be exactly
        // 0.
        if (tree.children[v].first <= 0) EXPECT_EQ(q.scales[v], 0.0f);
        // Zero-scale rows are skipped because the error bound below would be 0 and no code reaches
        // 127.
        if (q.scales[v] == 0.0f) continue;
        int largest = 0;
        for (std::uint64_t i = 0; i < dim; ++i) {
            largest = std::max(largest, std::abs(static_cast<int>(c[i])));
            // Dequantized error stays within half a quantization step. The 0.5001 factor leaves
            // room for the float rounding of c * scale.
            EXPECT_LE(std::fabs(c[i] * q.scales[v] - h[i]), q.scales[v] * 0.5001f);
        }
        // The scale is the row's largest magnitude over 127, so the element with that magnitude
        // maps to exactly ±127.
        EXPECT_EQ(largest, 127);
    }

    // The clone keeps the structure to compare against, because make_int8_flat_tree consumes the
    // tree.
    const FlatTree reference = clone_flat_tree(tree);
    const Int8FlatTree i8 = make_int8_flat_tree(std::move(tree));
    EXPECT_EQ(i8.codes, q.codes);
    EXPECT_EQ(i8.scales, q.scales);
    EXPECT_EQ(i8.offsets, reference.offsets);
    EXPECT_EQ(i8.children, reference.children);
    EXPECT_EQ(i8.leaf_indices, reference.leaf_indices);
    EXPECT_EQ(i8.dim, dim);
    EXPECT_EQ(i8.node_count, reference.node_count);
    // After the move, the source tree's float hyperplanes are left empty.
    EXPECT_TRUE(tree.hyperplanes.empty());
}

TEST(Int8Margin, ExactIntegerSumThenScaled) {
    Int8FlatTree t;
    t.dim = 3;
    t.node_count = 2;
    t.codes = {0, 0, 0, 127, -64, 0};
    t.scales = {0.0f, 0.5f};
    t.offsets = {0.0f, 1.0f};
    const std::int8_t query[3] = {2, 3, -5};
    // s = 254 - 192 = 62; ((62 * 0.5) * 0.25) + 1.
    EXPECT_EQ(t.margin(1, query, 0.25f), 8.75f);
    // Node 0 has scale 0, so its margin is 0 times anything plus offset 0.
    EXPECT_EQ(t.margin(0, query, 0.25f), 0.0f);
    // node_count is 2, so node index 2 is out of range and must throw.
    EXPECT_THROW(t.margin(2, query, 0.25f), InternalFailure);

    // Long rows: both dot product forms give the exact integer.
    const std::size_t dim = 300;
    Int8FlatTree w;
    w.dim = dim;
    w.node_count = 1;
    w.scales = {0.001f};
    w.offsets = {-0.5f};
    std::vector<std::int8_t> qc(dim);
    SeededGenerator g = seed_generator_from_u64(9);
    std::int64_t exact = 0;
    for (std::size_t i = 0; i < dim; ++i) {
        // uniform_index(255) yields 0..254, so tree codes span [-127, 127] while query codes cover
        // the full [-128, 127].
        w.codes.push_back(static_cast<std::int8_t>(static_cast<int>(g.uniform_index(255)) - 127));
        qc[i] = static_cast<std::int8_t>(static_cast<int>(g.uniform_index(256)) - 128);
        exact += static_cast<std::int64_t>(w.codes[i]) * qc[i];
    }
    // The expected value follows the same operation order, converting the exact 64-bit sum to
    // float first, so EXPECT_EQ can demand bit equality.
    const float expected = ((static_cast<float>(exact) * 0.001f) * 0.75f) + -0.5f;
    EXPECT_EQ(w.margin(0, qc.data(), 0.75f), expected);
    // While this guard is in scope, margin takes the portable dot form, which must give the
    // identical float.
    ForcePortableForTesting portable;
    EXPECT_EQ(w.margin(0, qc.data(), 0.75f), expected);
}

// Hyperplanes long enough that a 32-bit sum of the codes would wrap (from 133,145
// values of 127 · 127 on): the margin keeps the exact sum's sign and size.
TEST(Int8Margin, ExactPastTheI32RangeOfTheCodeSum) {
    // 133145 * 16129 = 2,147,495,705 is the first count of 127·127 products that exceeds INT32_MAX
    // (133144 of them give 2,147,479,576).
    for (const std::size_t dim : {std::size_t{133145}, std::size_t{200001}}) {
        SCOPED_TRACE(dim);
        Int8FlatTree t;
        t.dim = dim;
        t.node_count = 2;
        t.codes.assign(2 * dim, 127);
        // Every seventh element of node 1 is negated, so node 1's exact sum is smaller than node
        // 0's but stays positive.
        for (std::size_t i = 0; i < dim; i += 7) t.codes[dim + i] = -127;  // node 1: mostly positive
        t.scales = {1.0f / 127.0f, 1.0f / 127.0f};
        t.offsets = {0.0f, 0.0f};
        std::vector<std::int8_t> qc(dim, 127);
        std::int64_t exact0 = 0;
        std::int64_t exact1 = 0;
        for (std::size_t i = 0; i < dim; ++i) {
            exact0 += std::int64_t{t.codes[i]} * qc[i];
            exact1 += std::int64_t{t.codes[dim + i]} * qc[i];
        }
        // These guards confirm that the data really passes the 32-bit range and that both sums are
        // positive.
        ASSERT_GT(exact0, std::int64_t{INT32_MAX});
        ASSERT_GT(exact1, 0);
        // Each node is checked once with the detected dot form and once with the portable form.
        for (const bool portable_only : {false, true}) {
            SCOPED_TRACE(portable_only);
            // The optional holds the portable guard only for the portable_only iteration and
            // releases it when the iteration ends.
            std::optional<ForcePortableForTesting> portable;
            if (portable_only) portable.emplace();
            for (const auto& [node, exact] : {std::pair{0, exact0}, std::pair{1, exact1}}) {
                const float expected = ((static_cast<float>(exact) * (1.0f / 127.0f)) * 0.5f) + 0.0f;
                EXPECT_EQ(t.margin(static_cast<std::uint64_t>(node), qc.data(), 0.5f), expected) << node;
                // A wrapped 32-bit sum would turn negative. A positive margin shows that the exact
                // sum's sign survived.
                EXPECT_GT(t.margin(static_cast<std::uint64_t>(node), qc.data(), 0.5f), 0.0f) << node;
            }
        }
    }
}

}  // namespace
}  // namespace quelm
