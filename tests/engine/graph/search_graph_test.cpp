/*
 * Tests SearchGraph, the CSR adjacency of row_offsets, neighbors and n_vertices, along with
 * csr_transpose, relabel, clone_search_graph and checked_csr_offset. from_neighbor_lists merges
 * per-vertex forward and reverse lists into capped rows. csr_transpose turns weighted out-edges
 * into per-target rows of sources, and relabel renumbers vertices by a given order. Each operation
 * is checked on empty input, on small hand-traced graphs and on malformed input that must raise
 * InternalFailure. Two tests also pin the exact left/right failure text, and one checks that a
 * refused relabel leaves the graph as it was.
 */
#include "graph/search_graph.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/internal_failure.hpp"
#include "test_support/failure_text.hpp"
#include "test_support/graph_rows.hpp"

namespace quelm {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

using test_support::graph_of_rows;

// Copies each vertex's neighbors_of range into a vector so that whole graphs compare with
// EXPECT_EQ.
std::vector<std::vector<std::int32_t>> rows_of(const SearchGraph& g) {
    std::vector<std::vector<std::int32_t>> rows;
    for (std::uint64_t v = 0; v < g.n_vertices; ++v) {
        const auto r = g.neighbors_of(v);
        rows.emplace_back(r.begin(), r.end());
    }
    return rows;
}

using Rows = std::vector<std::vector<std::int32_t>>;

TEST(SearchGraph, EmptyGraphs) {
    const SearchGraph merged = SearchGraph::from_neighbor_lists({}, {}, 0, 10);
    // Zero vertices still give the single leading offset 0.
    EXPECT_EQ(merged.row_offsets, std::vector<std::int32_t>{0});
    EXPECT_TRUE(merged.neighbors.empty());
    const std::vector<std::int32_t> offsets{0};
    const WeightedCsr t = csr_transpose(offsets, {}, {}, 0);
    EXPECT_EQ(t.row_offsets, std::vector<std::int32_t>{0});
    EXPECT_TRUE(t.sources.empty() && t.distances.empty());
    SearchGraph g = SearchGraph::edge_free(0);
    g.relabel({});
    EXPECT_EQ(g.row_offsets, std::vector<std::int32_t>{0});
    // edge_free(3) gives one zero offset per vertex plus the end offset: four zeros.
    EXPECT_EQ(SearchGraph::edge_free(3).row_offsets, std::vector<std::int32_t>(4, 0));
}

TEST(SearchGraph, MergeTable) {
    struct Case {
        const char* name;
        std::vector<NeighborList> forward, reverse;
        std::uint64_t cap;
        Rows expected;
    };
    // Merging drops self-loops, negative ids, and NaN or infinite distances. An id present in both
    // lists competes once, at its larger distance. The cap nearest survive and are stored by id.
    // In the third case 9 (0.1), 6 (0.2) and 4 (0.3) compete for cap 2; 4 loses and the row is
    // written {6, 9}. Ties go to the smaller id, but -0.0 ranks before +0.0, so at cap 1 id 2
    // beats id 1.
    const std::vector<Case> cases = {
        {"self, negative and non-finite entries go",
         {{{0, 0.1f}, {-1, 0.1f}, {1, NaN}, {2, INF}, {1, -INF}}, {}, {}},
         {{{0, 0.2f}}, {}, {}},
         5,
         {{}, {}, {}}},
        {"an id in both lists competes once at its larger distance",
         {{{1, 0.5f}, {2, 0.6f}}, {}, {}},
         {{{1, 0.7f}}, {}, {}},
         1,
         {{2}, {}, {}}},
        {"the two nearest, stored in id order",
         {{{9, 0.1f}, {4, 0.3f}}, {}, {}, {}, {}, {}, {}, {}, {}, {}},
         {{{6, 0.2f}}, {}, {}, {}, {}, {}, {}, {}, {}, {}},
         2,
         {{6, 9}, {}, {}, {}, {}, {}, {}, {}, {}, {}}},
        {"equal distances: the smaller id survives the cap",
         {{{3, 0.5f}, {2, 0.5f}}, {}, {}, {}},
         {{}, {}, {}, {}},
         1,
         {{2}, {}, {}, {}}},
        {"-0.0 comes before +0.0 at the cap",
         {{{1, 0.0f}, {2, -0.0f}}, {}, {}},
         {{}, {}, {}},
         1,
         {{2}, {}, {}}},
        {"cap 0 empties every row",
         {{{1, 0.1f}}, {{0, 0.1f}}},
         {{}, {}},
         0,
         {{}, {}}},
        {"a negative distance is finite and nearest",
         {{{1, 0.3f}, {2, -4.0f}, {3, 0.1f}}, {}, {}, {}},
         {{}, {}, {}, {}},
         2,
         {{2, 3}, {}, {}, {}}},
    };
    for (const Case& c : cases) {
        // The forward list count serves as the vertex count, so both list vectors match it. The
        // next test shows a mismatch is refused.
        const SearchGraph g = SearchGraph::from_neighbor_lists(c.forward, c.reverse, c.forward.size(), c.cap);
        EXPECT_EQ(rows_of(g), c.expected) << c.name;
        EXPECT_EQ(g.row_offsets.front(), 0) << c.name;
    }
}

TEST(SearchGraph, MergeRefusesIdsPastTheVerticesAndMissingLists) {
    const std::vector<NeighborList> forward = {{{2, 0.1f}}, {}};
    const std::vector<NeighborList> reverse = {{}, {}};
    // Id 2 names no vertex in a two-vertex graph.
    EXPECT_THROW(SearchGraph::from_neighbor_lists(forward, reverse, 2, 4), InternalFailure);
    // Two lists are given for three vertices.
    EXPECT_THROW(SearchGraph::from_neighbor_lists(reverse, reverse, 3, 4), InternalFailure);
}

TEST(SearchGraph, TransposeKeepsSourceOrderAndSkipsNegativeTargets) {
    const std::vector<std::int32_t> offsets{0, 1, 3, 5};
    const std::vector<std::int32_t> targets{1, 0, 2, 0, -1};
    const std::vector<float> weights{0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
    // Row 0 sends to 1, row 1 sends to 0 and 2, and row 2 sends to 0 and -1. Vertex 0 gathers
    // sources 1 (0.2) and 2 (0.4) in source order, vertex 1 gathers 0 (0.1) and vertex 2 gathers 1
    // (0.3). The -1 edge with weight 0.5 is dropped, which gives offsets {0, 2, 3, 4}.
    const WeightedCsr t = csr_transpose(offsets, targets, weights, 3);
    EXPECT_EQ(t.row_offsets, (std::vector<std::int32_t>{0, 2, 3, 4}));
    EXPECT_EQ(t.sources, (std::vector<std::int32_t>{1, 2, 0, 1}));
    EXPECT_EQ(t.distances, (std::vector<float>{0.2f, 0.4f, 0.1f, 0.3f}));
}

TEST(SearchGraph, TransposeRefusesBrokenInput) {
    const std::vector<std::int32_t> empty;
    // Offsets need at least the leading entry.
    EXPECT_THROW(csr_transpose(empty, {}, {}, 0), InternalFailure);
    const std::vector<std::int32_t> offsets{0, 1};
    const std::vector<std::int32_t> far{3};
    const std::vector<float> w{1.0f};
    // Target 3 names no vertex among three.
    EXPECT_THROW(csr_transpose(offsets, far, w, 3), InternalFailure);
    const std::vector<std::int32_t> near{0};
    EXPECT_THROW(csr_transpose(offsets, near, {}, 3), InternalFailure);  // an edge without a weight
    // Overlapping source rows would place one edge twice past its row.
    const std::vector<std::int32_t> overlapping{0, 2, 1, 2};
    const std::vector<std::int32_t> two{1, 0};
    const std::vector<float> w2{1.0f, 2.0f};
    EXPECT_THROW(csr_transpose(overlapping, two, w2, 3), InternalFailure);
    const std::vector<std::int32_t> past{0, 3};
    // End offset 3 runs past the two targets.
    EXPECT_THROW(csr_transpose(past, two, w2, 3), InternalFailure);
}

// The last offset must equal the number of targets. Targets beyond the last row would
// be counted as in-edges and then never placed, leaving reverse edges from vertex 0.
TEST(SearchGraph, TransposeRefusesOffsetsThatDoNotCoverTheTargets) {
    struct Case {
        const char* what;
        std::vector<std::int32_t> offsets;
        std::vector<std::int32_t> targets;
        const char* failure;
    };
    // Left is the last offset and right is the target count. The expected strings show
    // failure_text yields <no failure> when the transpose returns.
    const std::vector<Case> cases = {
        {"one target past the rows", {0, 1, 2}, {1, 0, 2}, "assertion `left == right` failed\n  left: 2\n right: 3"},
        {"no rows, one target", {0}, {1}, "assertion `left == right` failed\n  left: 0\n right: 1"},
        {"rows past the targets", {0, 1, 3}, {1, 0}, "assertion `left == right` failed\n  left: 3\n right: 2"},
        {"rows that cover them", {0, 1, 3}, {1, 0, 2}, "<no failure>"},
    };
    const std::vector<float> weights{1.0f, 2.0f, 3.0f};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(test_support::failure_text([&] { (void)csr_transpose(c.offsets, c.targets, weights, 3); }),
                  c.failure);
    }
}

TEST(SearchGraph, RelabelAndItsInverse) {
    // Order {2, 0, 1} places old vertex order[i] at new position i and maps each neighbor through
    // the inverse (old 0 to 1, 1 to 2, 2 to 0). New row 0 is old row 2, {0}, which becomes {1};
    // new row 1 is old row 0, {1, 2}, which becomes {2, 0} in the same order.
    SearchGraph g = graph_of_rows({{1, 2}, {2}, {0}});
    const std::vector<std::uint64_t> order{2, 0, 1};
    g.relabel(order);
    EXPECT_EQ(rows_of(g), (Rows{{1}, {2, 0}, {0}}));
    EXPECT_EQ(g.row_offsets, (std::vector<std::int32_t>{0, 1, 3, 4}));
    const std::vector<std::uint64_t> inverse{1, 2, 0};
    // {1, 2, 0} is the inverse permutation, so a second relabel restores the rows.
    g.relabel(inverse);
    EXPECT_EQ(rows_of(g), (Rows{{1, 2}, {2}, {0}}));

    SearchGraph with_negative = graph_of_rows({{1, -1}, {0}});
    const std::vector<std::uint64_t> identity{0, 1};
    // Even the identity order drops the negative neighbor and rebuilds the offsets.
    with_negative.relabel(identity);
    EXPECT_EQ(rows_of(with_negative), (Rows{{1}, {0}}));
}

TEST(SearchGraph, RelabelRefusesBrokenInput) {
    const std::vector<std::uint64_t> short_order{0};
    const std::vector<std::uint64_t> far_order{0, 2};
    const std::vector<std::uint64_t> identity{0, 1};
    SearchGraph a = graph_of_rows({{1}, {0}});
    // One entry for two vertices.
    EXPECT_THROW(a.relabel(short_order), InternalFailure);
    SearchGraph b = graph_of_rows({{1}, {0}});
    // Entry 2 names no vertex.
    EXPECT_THROW(b.relabel(far_order), InternalFailure);
    SearchGraph c = graph_of_rows({{5}, {0}});
    // Neighbor 5 lies past the two vertices.
    EXPECT_THROW(c.relabel(identity), InternalFailure);
    SearchGraph d = graph_of_rows({{1}, {0}});
    // Offsets that decrease are refused by relabel and by neighbors_of alike.
    d.row_offsets = {0, 2, 1};
    EXPECT_THROW(d.relabel(identity), InternalFailure);
    // Vertex 2 does not exist in a two-vertex graph.
    EXPECT_THROW(d.neighbors_of(2), InternalFailure);
}

// The order must hold exactly one entry per vertex. A longer one would overwrite the
// inverse table and hand out ids past the vertices; it is refused before any change.
TEST(SearchGraph, RelabelRefusesAnOrderOfTheWrongLength) {
    struct Case {
        const char* what;
        std::vector<std::uint64_t> order;
        const char* failure;
    };
    // Left is the order's length and right is the vertex count. {0, 1, 0} is refused on its length
    // alone.
    const std::vector<Case> cases = {
        {"one entry too many", {0, 1, 0}, "assertion `left == right` failed\n  left: 3\n right: 2"},
        {"one entry too few", {1}, "assertion `left == right` failed\n  left: 1\n right: 2"},
        {"empty", {}, "assertion `left == right` failed\n  left: 0\n right: 2"},
        {"a permutation", {1, 0}, "<no failure>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SearchGraph g = graph_of_rows({{1}, {0}});
        EXPECT_EQ(test_support::failure_text([&] { g.relabel(c.order); }), c.failure);
        // A refused order must leave the rows untouched.
        if (std::string(c.failure) != "<no failure>") {
            EXPECT_EQ(rows_of(g), (Rows{{1}, {0}}));
        }
    }
}

TEST(SearchGraph, CloneIsADeepCopy) {
    const SearchGraph g = graph_of_rows({{1, 2}, {0}, {}});
    SearchGraph copy = clone_search_graph(g);
    EXPECT_EQ(copy.row_offsets, g.row_offsets);
    EXPECT_EQ(copy.neighbors, g.neighbors);
    EXPECT_EQ(copy.n_vertices, g.n_vertices);
    // Distinct buffers show the neighbors were copied, and the write below must leave the
    // original's first neighbor at 1.
    EXPECT_NE(copy.neighbors.data(), g.neighbors.data());
    copy.neighbors[0] = 2;
    EXPECT_EQ(g.neighbors[0], 1);
}

TEST(SearchGraph, OffsetsPastI32AreRefused) {
    // 2^31 - 1 is the largest int32 offset, and one more is refused.
    EXPECT_EQ(checked_csr_offset(2147483647ull), 2147483647);
    EXPECT_THROW(checked_csr_offset(2147483648ull), InternalFailure);
}

}  // namespace
}  // namespace quelm
