/*
 * Builds and reshapes compressed-row graphs, in which row_offsets (n_vertices + 1 i32 entries)
 * mark each vertex's slice of a flat target array. from_neighbor_lists merges a forward and a
 * reverse list per vertex into one id-sorted, capped row. neighbors_of reads one row with range
 * checks, relabel renumbers vertices through a permutation, and csr_transpose turns an offsets,
 * targets and weights graph into its in-edge form with source ids and weights. Every offset passes
 * through checked_csr_offset.
 */
#include "graph/search_graph.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/internal_failure.hpp"

namespace quelm {

std::int32_t checked_csr_offset(std::uint64_t total) {
    // Example: a total of 2147483647 edges still fits; one more fails the assertion instead of
    // wrapping negative.
    if (total > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        fail_assertion("CSR edge count fits in i32 offsets");
    return static_cast<std::int32_t>(total);
}

SearchGraph SearchGraph::edge_free(std::uint64_t n_vertices) {
    SearchGraph g;
    // n_vertices + 1 zero offsets make every row empty yet readable through neighbors_of.
    g.row_offsets.assign(n_vertices + 1, 0);
    g.n_vertices = n_vertices;
    return g;
}

namespace {

// Distance ascending in the IEEE total order (for finite values: -0.0 before +0.0),
// then id ascending.
inline bool nearer_pair(const NeighborPair& a, const NeighborPair& b) {
    if (a.distance < b.distance) return true;
    if (b.distance < a.distance) return false;
    // Distances that compare equal, including -0.0 and +0.0, are split by sign: (-0.0, id 9) comes
    // before (+0.0, id 2).
    const bool a_neg = std::signbit(a.distance);
    const bool b_neg = std::signbit(b.distance);
    if (a_neg != b_neg) return a_neg;
    return a.id < b.id;
}

inline bool smaller_id(const NeighborPair& a, const NeighborPair& b) { return a.id < b.id; }

}  // namespace

SearchGraph SearchGraph::from_neighbor_lists(std::span<const NeighborList> forward,
                                             std::span<const NeighborList> reverse, std::uint64_t n_vertices,
                                             std::uint64_t degree_cap) {
    if (forward.size() < n_vertices) fail_index_out_of_bounds(forward.size(), n_vertices - 1);
    if (reverse.size() < n_vertices) fail_index_out_of_bounds(reverse.size(), n_vertices - 1);
    SearchGraph g;
    g.n_vertices = n_vertices;
    g.row_offsets.reserve(n_vertices + 1);
    g.row_offsets.push_back(0);
    std::vector<NeighborPair> gathered;
    std::uint64_t total = 0;
    for (std::uint64_t v = 0; v < n_vertices; ++v) {
        gathered.clear();
        for (const NeighborList* list : {&forward[v], &reverse[v]}) {
            for (const NeighborPair& p : *list) {
                // Negative ids, self-loops and NaN or infinite distances are dropped before the
                // range check, so none of them reaches the row.
                if (p.id < 0 || static_cast<std::uint64_t>(p.id) == v || !std::isfinite(p.distance)) continue;
                // An id past the vertices would become an edge to nowhere.
                check_index(static_cast<std::uint64_t>(p.id), n_vertices);
                gathered.push_back(p);
            }
        }
        // Sorting by id makes every duplicate id adjacent, which the merge below relies on.
        std::sort(gathered.begin(), gathered.end(), smaller_id);
        // Runs of one id collapse to one pair at the run's largest distance.
        std::size_t merged = 0;
        for (std::size_t i = 0; i < gathered.size(); ++i) {
            // Example: (5, 0.3), (5, 0.7), (8, 0.1) merge to (5, 0.7), (8, 0.1); the larger
            // distance wins whatever order the sort left equal ids in.
            if (merged > 0 && gathered[merged - 1].id == gathered[i].id) {
                if (gathered[i].distance > gathered[merged - 1].distance)
                    gathered[merged - 1].distance = gathered[i].distance;
            } else {
                gathered[merged++] = gathered[i];
            }
        }
        gathered.resize(merged);
        if (merged > degree_cap) {
            // Only then does the cap choose; otherwise every pair stays, already in id order.
            std::sort(gathered.begin(), gathered.end(), nearer_pair);
            gathered.resize(static_cast<std::size_t>(degree_cap));
            std::sort(gathered.begin(), gathered.end(), smaller_id);
        }
        total += gathered.size();
        // The running total is checked after each row, so an overflowing graph fails at the first
        // row that crosses the i32 range.
        const std::int32_t offset = checked_csr_offset(total);
        for (const NeighborPair& p : gathered) g.neighbors.push_back(p.id);
        g.row_offsets.push_back(offset);
    }
    return g;
}

std::span<const std::int32_t> SearchGraph::neighbors_of(std::uint64_t v) const {
    if (v >= std::numeric_limits<std::uint64_t>::max() || v + 1 >= row_offsets.size())
        fail_index_out_of_bounds(row_offsets.size(), v + 1);
    // Widened to 64 bits so the checks below compare without narrowing.
    const std::int64_t start = row_offsets[v];
    const std::int64_t end = row_offsets[v + 1];
    if (start < 0 || start > end) fail_assertion("row_offsets[v] <= row_offsets[v + 1]");
    if (static_cast<std::uint64_t>(end) > neighbors.size())
        fail_index_out_of_bounds(neighbors.size(), static_cast<std::uint64_t>(end));
    return {neighbors.data() + start, static_cast<std::size_t>(end - start)};
}

void SearchGraph::relabel(std::span<const std::uint64_t> order) {
    const std::uint64_t n = n_vertices;
    // A longer order would write ids past the vertices into the inverse table's rows.
    check_eq(order.size(), n);
    // inverse maps each old vertex to its new position; order[j] names the old vertex that becomes
    // vertex j.
    std::vector<std::uint64_t> inverse(n, 0);
    for (std::uint64_t i = 0; i < order.size(); ++i) {
        check_index(order[i], n);
        inverse[order[i]] = i;
    }
    std::vector<std::int32_t> new_offsets;
    new_offsets.reserve(n + 1);
    new_offsets.push_back(0);
    std::vector<std::int32_t> new_neighbors;
    new_neighbors.reserve(neighbors.size());
    for (std::uint64_t j = 0; j < n; ++j) {
        check_index(j, order.size());
        // New row j is old row order[j] with each target renamed. Example: order = {2, 0, 1} gives
        // inverse = {1, 2, 0}, so new row 0 is old row 2 and an edge to old 0 becomes an edge to
        // 1.
        for (const std::int32_t x : neighbors_of(order[j])) {
            if (x < 0) continue;
            check_index(static_cast<std::uint64_t>(x), n);
            new_neighbors.push_back(static_cast<std::int32_t>(inverse[static_cast<std::uint64_t>(x)]));
        }
        // neighbors_of still reads the old arrays here; they are replaced only after the loop, so
        // every old row stays readable throughout.
        new_offsets.push_back(checked_csr_offset(new_neighbors.size()));
    }
    row_offsets = std::move(new_offsets);
    neighbors = std::move(new_neighbors);
}

SearchGraph clone_search_graph(const SearchGraph& graph) {
    SearchGraph copy;
    copy.row_offsets = graph.row_offsets;
    copy.neighbors = graph.neighbors;
    copy.n_vertices = graph.n_vertices;
    return copy;
}

WeightedCsr csr_transpose(std::span<const std::int32_t> offsets, std::span<const std::int32_t> targets,
                          std::span<const float> weights, std::uint64_t n_vertices) {
    // At least one offset is needed, since offsets.back() is read next.
    if (offsets.empty()) fail_index_out_of_bounds(0, 0);
    // The rows must cover exactly the targets: trailing targets outside every row would
    // be counted as in-edges but never placed.
    check_eq(static_cast<std::int64_t>(offsets.back()), static_cast<std::int64_t>(targets.size()));
    // In-degrees count in 64 bits; the totals are narrowed only after the range check.
    std::vector<std::uint64_t> degree(n_vertices, 0);
    // First pass: the in-degree of each target; negative targets are skipped here and again when
    // placing.
    for (const std::int32_t t : targets) {
        if (t < 0) continue;
        check_index(static_cast<std::uint64_t>(t), n_vertices);
        ++degree[static_cast<std::uint64_t>(t)];
    }
    WeightedCsr out;
    out.row_offsets.reserve(n_vertices + 1);
    out.row_offsets.push_back(0);
    std::uint64_t total = 0;
    // Prefix sums: in-degrees {2, 0, 1} give row_offsets {0, 2, 2, 3}.
    for (std::uint64_t t = 0; t < n_vertices; ++t) {
        total += degree[t];
        out.row_offsets.push_back(checked_csr_offset(total));
    }
    out.sources.assign(total, 0);
    out.distances.assign(total, 0.0f);
    // One write cursor per target row, starting at that row's offset and moved forward as its
    // edges are placed.
    std::vector<std::int32_t> cursor(out.row_offsets.begin(), out.row_offsets.end() - 1);
    const std::uint64_t rows = offsets.size() - 1;
    // Sources are visited in ascending u, so within each transposed row the source ids come out
    // non-decreasing.
    for (std::uint64_t u = 0; u < rows; ++u) {
        const std::int32_t start = offsets[u];
        const std::int32_t end = offsets[u + 1];
        if (end < start) continue;
        if (start < 0) fail_index_out_of_bounds(targets.size(), static_cast<std::uint64_t>(static_cast<std::int64_t>(start)));
        if (static_cast<std::uint64_t>(end) > targets.size()) fail_index_out_of_bounds(targets.size(), end);
        for (std::int32_t k = start; k < end; ++k) {
            const std::int32_t t = targets[static_cast<std::size_t>(k)];
            if (t < 0) continue;
            check_index(static_cast<std::uint64_t>(k), weights.size());
            std::int32_t& c = cursor[static_cast<std::size_t>(t)];
            // Overlapping source rows would place more edges than were counted.
            if (c >= out.row_offsets[static_cast<std::size_t>(t) + 1])
                fail_assertion("every edge of the transpose is counted once");
            out.sources[static_cast<std::size_t>(c)] = static_cast<std::int32_t>(u);
            out.distances[static_cast<std::size_t>(c)] = weights[static_cast<std::size_t>(k)];
            ++c;
        }
    }
    return out;
}

}  // namespace quelm
