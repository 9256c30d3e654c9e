#pragma once
// Best-first search of the pruned graph for one query. Seeds: the points of the leaves
// that each search tree's descent picks for the query, then uniform random vertices
// until k candidates have been drawn for. Then the nearest unexpanded candidate is
// expanded again and again; a neighbour enters only below the bound
//   ((worst - distance_floor) * epsilon) + worst      (three f32 operations)
// where worst is the k-th best distance so far, and the search stops at the first
// candidate at or above the bound once k answers are held.
#include <cstdint>
#include <span>
#include <vector>

#include "core/seeded_generator.hpp"
#include "distance/distance_kernels.hpp"
#include "graph/search_graph.hpp"
#include "search/neighbor.hpp"
#include "search/query_workspace.hpp"
#include "tree/flat_tree.hpp"

namespace quelm {

// How an expansion scores neighbours. Automatic uses the four-row form of a kernel that
// has one when dim >= DISTANCE_BATCH_MIN_DIM; the forced modes exist for tests (both
// give the same answer).
enum class DistanceBatching : std::uint8_t { Automatic, Never, Always };

// The epsilon bound, never fused into a multiply-add.
inline float search_bound(float worst, float distance_floor, float epsilon) {
    const float spread = worst - distance_floor;
    const float margin = spread * epsilon;
    return margin + worst;
}

// Returns at most k entries in the result heap's storage order: internal distances,
// ids in layout positions (rows of `data`). `query` holds dim values. The generator is
// advanced by the tree descents' tie draws, then by the random top-up (rejected draws
// included). A graph without vertices with draws due is the internal failure "cannot
// sample empty range".
template <class Kernel>
std::vector<Neighbor> greedy_search(std::span<const float> query, std::span<const float> data, std::uint64_t dim,
                                    const SearchGraph& graph, const std::vector<FlatTree>& trees,
                                    std::uint64_t leaf_budget, std::uint64_t k, float epsilon, float distance_floor,
                                    SeededGenerator& generator, QueryWorkspace& workspace,
                                    DistanceBatching batching = DistanceBatching::Automatic);

#define QUELM_DECLARE_GREEDY_SEARCH(KERNEL)                                                                       \
    extern template std::vector<Neighbor> greedy_search<KERNEL>(                                                  \
        std::span<const float>, std::span<const float>, std::uint64_t, const SearchGraph&,                        \
        const std::vector<FlatTree>&, std::uint64_t, std::uint64_t, float, float, SeededGenerator&, QueryWorkspace&, \
        DistanceBatching);
QUELM_FOR_EACH_KERNEL(QUELM_DECLARE_GREEDY_SEARCH)
#undef QUELM_DECLARE_GREEDY_SEARCH

}  // namespace quelm
