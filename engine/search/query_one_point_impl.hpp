#pragma once
// Definitions of query_one_point and batch_query_row, included only by the per-kernel
// instantiation units.
#include <limits>

#include "core/checked_arithmetic.hpp"
#include "core/internal_failure.hpp"
#include "search/greedy_search_impl.hpp"
#include "search/query_one_point.hpp"
#include "search/range_failures.hpp"
#include "search/result_order.hpp"

namespace quelm {

namespace query_detail {

// k missing entries: (-1, +inf) each.
inline QueryResult empty_result(std::uint64_t k) {
    checked_bytes<float>(k);
    QueryResult result;
    result.ids.assign(k, -1);
    result.distances.assign(k, std::numeric_limits<float>::infinity());
    return result;
}

}  // namespace query_detail

template <class Kernel>
QueryResult query_one_point(const Index& index, std::span<const float> query, std::uint64_t row, std::uint64_t k,
                            float epsilon, QueryWorkspace& workspace) {
    // Sizes come from the user: refuse an impossible k before anything is allocated.
    QueryWorkspace::check_sizes(index.search_graph.n_vertices, k);
    // An index without points has nothing to seed from: every entry is missing.
    if (index.n_points == 0) return query_detail::empty_result(k);

    SeededGenerator generator = seed_generator_from_u64(index.seed + row);
    std::vector<Neighbor> entries = greedy_search<Kernel>(
        query, index.data, index.dim, index.search_graph, index.search_trees, index.search_tree_leaf_budget, k,
        epsilon, index.distance_floor, generator, workspace);

    // Sorted in place (the same order sort_and_split_results gives), then written
    // straight into the answer.
    sort_results_in_place(entries);
    const std::size_t n_found = entries.size() < k ? entries.size() : static_cast<std::size_t>(k);

    QueryResult result;
    result.ids.resize(k, -1);
    result.distances.resize(k, std::numeric_limits<float>::infinity());
    const std::uint64_t layout_len = index.layout_order.size();
    for (std::size_t i = 0; i < n_found; ++i) {
        const std::uint32_t id = entries[i].id;
        check_index(id, layout_len);
        result.ids[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(index.layout_order[id]));
    }
    // Corrected after sorting, and only the entries that were found.
    const DistanceCorrection correction = index.distance_correction;
    for (std::size_t i = 0; i < n_found; ++i) result.distances[i] = apply_correction(correction, entries[i].distance);
    return result;
}

template <class Kernel>
QueryResult batch_query_row(std::span<const float> queries, const Index& index, std::uint64_t k, float epsilon,
                            std::uint64_t row, QueryWorkspace& workspace) {
    const std::uint64_t dim = index.dim;
    std::uint64_t start, end;
    if (__builtin_mul_overflow(row, dim, &start) || __builtin_add_overflow(start, dim, &end))
        fail_range_end(std::numeric_limits<std::uint64_t>::max(), queries.size());
    if (end > queries.size()) fail_range_end(end, queries.size());
    return query_one_point<Kernel>(index, queries.subspan(start, dim), row, k, epsilon, workspace);
}

#define QUELM_INSTANTIATE_QUERY_ONE_POINT(KERNEL)                                                                 \
    template QueryResult query_one_point<KERNEL>(const Index&, std::span<const float>, std::uint64_t,              \
                                                 std::uint64_t, float, QueryWorkspace&);                           \
    template QueryResult batch_query_row<KERNEL>(std::span<const float>, const Index&, std::uint64_t, float,       \
                                                 std::uint64_t, QueryWorkspace&);

}  // namespace quelm
