#pragma once
// Reusable scratch of one query at a time: visited stamps, the bounded result heap, the
// candidate heap and the tree-descent lists. It refers to no index: every search passes
// the graph size and k, and reset() resizes what changed.
#include <cstdint>

namespace quelm {

class QueryWorkspace {
public:
    // Stamps for n_vertices vertices, heaps sized for k; "capacity overflow" when a
    // size does not fit.
    QueryWorkspace(std::uint64_t n_vertices, std::uint64_t k);
    QueryWorkspace(QueryWorkspace&&) noexcept = default;
    QueryWorkspace& operator=(QueryWorkspace&&) noexcept = default;
    QueryWorkspace(const QueryWorkspace&) = delete;
    QueryWorkspace& operator=(const QueryWorkspace&) = delete;
};

}  // namespace quelm
