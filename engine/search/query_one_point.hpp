#pragma once
// Queries over a prepared index: one point, and one row of a batch.
#include <cstdint>
#include <span>

#include "distance/distance_kernels.hpp"
#include "index/index.hpp"
#include "search/greedy_search.hpp"
#include "search/query_result.hpp"
#include "search/query_workspace.hpp"
#include "search/result_order.hpp"

namespace quelm {

// Searches with a generator seeded by index.seed + row (wrapping); `query` holds dim
// values; the workspace is resized as needed. Exactly k entries come back.
template <class Kernel>
QueryResult query_one_point(const Index& index, std::span<const float> query, std::uint64_t row, std::uint64_t k,
                            float epsilon, QueryWorkspace& workspace);

// Row `row` of a batch (n_queries x dim values, row-major), searched in `workspace`.
// The answer does not depend on what the workspace held before (every search resets
// it), so a batch may hand each thread one workspace for all the rows it runs.
template <class Kernel>
QueryResult batch_query_row(std::span<const float> queries, const Index& index, std::uint64_t k, float epsilon,
                            std::uint64_t row, QueryWorkspace& workspace);

#define QUELM_DECLARE_QUERY_ONE_POINT(KERNEL)                                                                     \
    extern template QueryResult query_one_point<KERNEL>(const Index&, std::span<const float>, std::uint64_t,       \
                                                        std::uint64_t, float, QueryWorkspace&);                   \
    extern template QueryResult batch_query_row<KERNEL>(std::span<const float>, const Index&, std::uint64_t, float, \
                                                        std::uint64_t, QueryWorkspace&);
QUELM_FOR_EACH_KERNEL(QUELM_DECLARE_QUERY_ONE_POINT)
#undef QUELM_DECLARE_QUERY_ONE_POINT

}  // namespace quelm
