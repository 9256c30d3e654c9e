#pragma once
// The pruned graph that queries walk, in compressed sparse rows. The neighbours of
// vertex v are neighbors[row_offsets[v] .. row_offsets[v + 1]). Offsets and ids are
// int32 so that both hand over to NumPy as int32 without reinterpretation: offsets
// start at 0 and never decrease, every id lies in 0 .. n_vertices - 1 (no negative id
// is ever stored). n_vertices sizes a search's visited set and bounds its random draws.
#include <cstdint>
#include <span>
#include <vector>

namespace quelm {

// One (id, distance) entry of a forward or reverse list; distances are in the
// kernel's internal units.
struct NeighborPair {
    std::int32_t id = 0;
    float distance = 0;

    friend bool operator==(const NeighborPair&, const NeighborPair&) = default;
};

using NeighborList = std::vector<NeighborPair>;

// Reverse edges with their distances: row t lists the sources of the edges into t.
// The vertex count is the number of offsets minus one.
struct WeightedCsr {
    std::vector<std::int32_t> row_offsets;
    std::vector<std::int32_t> sources;
    std::vector<float> distances;
};

struct SearchGraph {
    std::vector<std::int32_t> row_offsets;  // n_vertices + 1
    std::vector<std::int32_t> neighbors;
    std::uint64_t n_vertices = 0;

    SearchGraph() = default;
    SearchGraph(SearchGraph&&) noexcept = default;
    SearchGraph& operator=(SearchGraph&&) noexcept = default;
    // Copies are explicit (clone_search_graph): a graph can be large.
    SearchGraph(const SearchGraph&) = delete;
    SearchGraph& operator=(const SearchGraph&) = delete;

    // n_vertices rows, all empty.
    static SearchGraph edge_free(std::uint64_t n_vertices);

    // Merges each vertex's forward and reverse lists into one row: self-edges, negative
    // ids and non-finite distances dropped, a repeated id kept once at its largest
    // distance, the nearest degree_cap pairs kept (ties by the IEEE total order, then
    // by id) and stored in ascending id.
    static SearchGraph from_neighbor_lists(std::span<const NeighborList> forward, std::span<const NeighborList> reverse,
                                           std::uint64_t n_vertices, std::uint64_t degree_cap);

    // Renumbers in place: order[j] is the old vertex that becomes vertex j. Ids keep
    // their order within a row; a negative id is skipped.
    void relabel(std::span<const std::uint64_t> order);

    // Row v, checked against the offsets and the ids.
    std::span<const std::int32_t> neighbors_of(std::uint64_t v) const;
};

// Deep copy, each array sized to exactly its entries.
SearchGraph clone_search_graph(const SearchGraph& graph);

// The transpose of the CSR graph (offsets, targets, weights) over n_vertices vertices.
// Row t lists the sources of the edges into t in ascending source order; negative
// targets are neither counted nor placed.
WeightedCsr csr_transpose(std::span<const std::int32_t> offsets, std::span<const std::int32_t> targets,
                          std::span<const float> weights, std::uint64_t n_vertices);

// A CSR total as an i32 offset; a total of 2^31 or more is an internal failure, so
// that a count never wraps into a negative offset.
std::int32_t checked_csr_offset(std::uint64_t total);

}  // namespace quelm
