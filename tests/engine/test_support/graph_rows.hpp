#pragma once
// A search graph (CSR) written as one list of neighbour ids per vertex.
#include <cstdint>
#include <vector>

#include "graph/search_graph.hpp"

namespace quelm::test_support {

inline SearchGraph graph_of_rows(const std::vector<std::vector<std::int32_t>>& rows) {
    SearchGraph g;
    g.n_vertices = rows.size();
    g.row_offsets.push_back(0);
    for (const auto& row : rows) {
        g.neighbors.insert(g.neighbors.end(), row.begin(), row.end());
        g.row_offsets.push_back(static_cast<std::int32_t>(g.neighbors.size()));
    }
    return g;
}

}  // namespace quelm::test_support
