/*
 * Builds indexes end to end and checks what comes out: a Sqrt-corrected squared-Euclidean Index
 * through prepare and export, a graph-only build against a full build, and build_and_prepare on
 * unit-length rows. expect_valid_export holds the shape every exported SearchGraph must have, and
 * the tests also check how prepare reorders the data and drops the raw distances.
 */
#include "index/index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>

#include "index/graph_only_index.hpp"
#include "index/index_test_support.hpp"

namespace quelm {
namespace {

using index_testing::clustered_points;
using namespace test_support;

// Invariants every exported graph satisfies, in original row ids.
void expect_valid_export(const SearchGraph& g, std::uint64_t n) {
    // Row r spans row_offsets[r] to row_offsets[r + 1], so n rows need n + 1 offsets that start at
    // 0 and end at the neighbor count.
    ASSERT_EQ(g.n_vertices, n);
    ASSERT_EQ(g.row_offsets.size(), n + 1);
    EXPECT_EQ(g.row_offsets.front(), 0);
    EXPECT_EQ(static_cast<std::size_t>(g.row_offsets.back()), g.neighbors.size());
    for (std::uint64_t r = 0; r < n; ++r) {
        ASSERT_LE(g.row_offsets[r], g.row_offsets[r + 1]);
        const auto row = g.neighbors_of(r);
        for (std::size_t i = 0; i < row.size(); ++i) {
            ASSERT_GE(row[i], 0);
            ASSERT_LT(static_cast<std::uint64_t>(row[i]), n);
            // No row lists its own vertex.
            ASSERT_NE(static_cast<std::uint64_t>(row[i]), r);
            if (i > 0) {
                // Strictly rising ids mean each row is sorted and free of duplicates.
                ASSERT_LT(row[i - 1], row[i]);
            }
        }
    }
}

TEST(IndexBuild, BuildsPreparesAndExports) {
    const std::uint64_t n = 400, dim = 8;
    Index index = in_pool(2, [&] {
        return Index::build<SqeuclideanKernel>(default_build_config(clustered_points(n, dim, 1), n, dim), DistanceCorrection::Sqrt);
    });
    EXPECT_FALSE(index.prepared);
    EXPECT_EQ(index.neighbor_indices.size(), n * 10);
    ASSERT_TRUE(index.raw_neighbor_distances.has_value());
    EXPECT_EQ(index.search_trees.size(), 1u);
    // Before prepare the search graph has n + 1 zero offsets, that is n vertices and no edges.
    EXPECT_EQ(index.search_graph.row_offsets, std::vector<std::int32_t>(n + 1, 0));
    EXPECT_TRUE(std::isinf(index.distance_floor));

    const std::vector<float> original = index.data;
    in_pool(2, [&] { index.prepare<SqeuclideanKernel>(); });
    EXPECT_TRUE(index.prepared);
    // Preparing drops the raw distances kept by the Sqrt correction and fills the search graph.
    EXPECT_FALSE(index.raw_neighbor_distances.has_value());
    EXPECT_GT(index.search_graph.neighbors.size(), 0u);

    const SearchGraph exported = index.export_search_graph();
    expect_valid_export(exported, n);
    const std::optional<FlatTree> tree = index.export_search_tree();
    ASSERT_TRUE(tree.has_value());
    std::vector<std::int32_t> sorted = tree->leaf_indices;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::int32_t> identity(n);
    std::iota(identity.begin(), identity.end(), 0);
    // The tree's leaves hold each point id exactly once.
    EXPECT_EQ(sorted, identity);
    // After prepare, row j of the data is the original row layout_order[j].
    for (std::uint64_t j = 0; j < n; ++j)
        for (std::uint64_t d = 0; d < dim; ++d)
            ASSERT_EQ(index.data[j * dim + d], original[index.layout_order[j] * dim + d]);
}

TEST(IndexBuild, GraphOnlyDepthFirstEqualsFullBuildGraph) {
    const std::uint64_t n = 300, dim = 6;
    const std::vector<float> points = clustered_points(n, dim, 3);
    Index full = in_pool(2, [&] {
        return Index::build<ManhattanKernel>(default_build_config(points, n, dim), DistanceCorrection::None);
    });
    GraphOnlyIndex graph = in_pool(2, [&] {
        BuildConfig c = default_build_config({}, n, dim);
        c.data = std::span<const float>(points);
        // Borrowed data and a batch width of 7 must still give exactly the full build's graph.
        c.tree_batch_width = 7;
        return GraphOnlyIndex::build<ManhattanKernel>(std::move(c), DistanceCorrection::None);
    });
    EXPECT_EQ(graph.neighbor_indices, full.neighbor_indices);
    EXPECT_TRUE(same_floats(graph.neighbor_distances, full.neighbor_distances));
}

TEST(IndexBuild, BuildAndPrepareIsPrepared) {
    const std::uint64_t n = 200, dim = 5;
    std::vector<float> points = clustered_points(n, dim, 4);
    // Each row is scaled to unit length before the build.
    for (std::uint64_t i = 0; i < n; ++i) {
        float s = 0;
        for (std::uint64_t d = 0; d < dim; ++d) s += points[i * dim + d] * points[i * dim + d];
        for (std::uint64_t d = 0; d < dim; ++d) points[i * dim + d] /= std::sqrt(s);
    }
    Index index = in_pool(2, [&] { return Index::build_and_prepare(default_build_config(points, n, dim)); });
    EXPECT_TRUE(index.prepared);
    expect_valid_export(index.export_search_graph(), n);
    // Preparation sets a finite distance floor, unlike the infinity a fresh build carries.
    EXPECT_TRUE(std::isfinite(index.distance_floor));
}

}  // namespace
}  // namespace quelm
