/*
 * Checks the backend built from a precomputed neighbour table with no search structure. Every
 * search entry point fails with a fixed internal-error text, the quantized entry points return a
 * value error, and prepare leaves the backend unprepared. The graph and build statistics it hands
 * out are copies that callers may change freely. Each test builds a fresh backend from
 * three_by_two, so every expected figure follows from three points with two neighbours each.
 */
#include "backend/graph_only_backend.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "test_support/failure_text.hpp"

namespace quelm {
namespace {

// failure_text must return exactly this text for the three query entry points, so any change in
// wording has to be matched here.
constexpr const char* QUERY_UNREACHABLE =
    "internal error: entered unreachable code: graph-only query must be rejected by the Python API";
// search_graph and distance_floor both fail with this text rather than the query one.
constexpr const char* SEARCH_GRAPH_UNREACHABLE =
    "internal error: entered unreachable code: graph-only search graph must be rejected by the Python API";

using test_support::failure_text;

// Row-major table of three rows by two slots: row 1 holds id -1 with an infinite distance as a
// padded slot. The build statistics are nonzero so the copy test can tell them from defaults.
GraphOnlyIndex three_by_two() {
    GraphOnlyIndex index;
    index.neighbor_indices = {1, 2, 0, -1, 1, 0};
    index.neighbor_distances = {0.5f, 1.5f, 0.5f, std::numeric_limits<float>::infinity(), 1.0f, 1.5f};
    index.n_points = 3;
    index.n_neighbors = 2;
    index.build_stats.nn_descent_stats.updates = {7, 3};
    index.build_stats.nn_descent_stats.candidate_seconds = {0.1, 0.2};
    index.build_stats.sort_seconds = 0.01;
    index.build_stats.total_seconds = 0.5;
    return index;
}

TEST(GraphOnlyBackend, SearchOperationsAreUnreachable) {
    auto backend = make_graph_only_backend(three_by_two());
    const std::vector<float> q = {1.0f, 2.0f};
    const std::vector<std::pair<std::function<void()>, const char*>> table = {
        {[&] { backend->query(q, 1, 2, 0.1f); }, QUERY_UNREACHABLE},
        {[&] { backend->query_one(q, 2, 0.1f); }, QUERY_UNREACHABLE},
        {[&] { backend->query_one_indices(q, 2, 0.1f); }, QUERY_UNREACHABLE},
        {[&] { backend->search_graph(); }, SEARCH_GRAPH_UNREACHABLE},
        {[&] { backend->distance_floor(); }, SEARCH_GRAPH_UNREACHABLE},
    };
    // Each lambda captures the backend and q by reference, and failure_text runs it and returns
    // its failure message for comparison.
    for (const auto& [operation, text] : table) EXPECT_EQ(failure_text(operation), text);

    // The quantized entry points do not fail; they return the PythonError alternative of their
    // variant for widths of both 0,0 and 8,4.
    const auto unsupported =
        PythonError::value_error("query-time quantized widths require a quantized cosine_distance_mode");
    const auto batch = backend->query_quantized(q, 1, 2, 0.1f, 0, 0);
    ASSERT_TRUE(std::holds_alternative<PythonError>(batch));
    EXPECT_EQ(std::get<PythonError>(batch), unsupported);
    const auto single = backend->query_one_indices_quantized(q, 2, 0.1f, 8, 4);
    ASSERT_TRUE(std::holds_alternative<PythonError>(single));
    EXPECT_EQ(std::get<PythonError>(single), unsupported);

    EXPECT_FALSE(backend->search_enabled());
    EXPECT_FALSE(backend->is_prepared());
    // prepare is accepted without failing and still leaves is_prepared false.
    backend->prepare();
    EXPECT_FALSE(backend->is_prepared());
    EXPECT_FALSE(backend->export_search_tree().has_value());
}

TEST(GraphOnlyBackend, GraphAndStatisticsAreIndependentCopies) {
    auto backend = make_graph_only_backend(three_by_two());
    auto graph = backend->neighbor_graph();
    const auto expected = three_by_two();
    EXPECT_EQ(graph.ids, expected.neighbor_indices);
    EXPECT_EQ(graph.distances, expected.neighbor_distances);
    // Changing the returned copy must not reach the stored graph, which the second call checks.
    graph.ids[0] = 99;
    graph.distances.clear();
    const auto again = backend->neighbor_graph();
    EXPECT_EQ(again.ids, expected.neighbor_indices);
    EXPECT_EQ(again.distances, expected.neighbor_distances);

    auto stats = backend->build_stats();
    EXPECT_EQ(stats.nn_descent_stats.updates, (std::vector<std::uint64_t>{7, 3}));
    // Timings the input never set come back as zero, while total_seconds keeps the 0.5 that was
    // given.
    EXPECT_EQ(stats.search_graph_seconds, 0.0);
    EXPECT_EQ(stats.layout_seconds, 0.0);
    EXPECT_EQ(stats.total_seconds, 0.5);
    // Growing the returned vector leaves the backend's two entries alone.
    stats.nn_descent_stats.updates.push_back(1);
    EXPECT_EQ(backend->build_stats().nn_descent_stats.updates.size(), 2u);
}

TEST(GraphOnlyBackend, StorageFigures) {
    auto backend = make_graph_only_backend(three_by_two());
    const StorageSummary summary = backend->storage_summary();
    EXPECT_STREQ(summary.encoding, "graph_only");
    // Both figures equal 4 bytes times 3 points times 2 neighbours, 24 bytes, matching the two
    // 32-bit arrays of ids and distances.
    EXPECT_EQ(summary.code_bytes, 4u * 3 * 2);
    EXPECT_EQ(summary.metadata_bytes, 4u * 3 * 2);
    EXPECT_EQ(summary.retained_fp32_bytes, 0u);
    EXPECT_EQ(summary.encode_seconds, 0.0);
    const TreeStorage trees = backend->tree_storage();
    // With no trees, every tree figure must read zero.
    for (std::uint64_t figure : {trees.tree_code_bytes, trees.tree_scale_bytes, trees.tree_offset_bytes,
                                 trees.tree_topology_bytes, trees.hypothetical_releasable_fp32_tree_bytes,
                                 trees.released_fp32_tree_bytes})
        EXPECT_EQ(figure, 0u);
    EXPECT_EQ(backend->retained_fp32_tree_topology_bytes(), 0u);
    EXPECT_EQ(backend->released_fp32_data_bytes(), 0u);
}

}  // namespace
}  // namespace quelm
