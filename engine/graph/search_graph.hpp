#pragma once
// The pruned graph that queries walk, in compressed sparse rows. The neighbours of
// vertex v are neighbors[row_offsets[v] .. row_offsets[v + 1]). Offsets and ids are
// int32 so that both hand over to NumPy as int32 without reinterpretation: offsets
// start at 0 and never decrease, every id lies in 0 .. n_vertices - 1 (no negative id
// is ever stored). n_vertices sizes a search's visited set and bounds its random draws.
#include <cstdint>
#include <vector>

namespace quelm {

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
};

}  // namespace quelm
