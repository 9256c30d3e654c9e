/*
 * Two helpers of the float32 backend: the padding answer for a search that finds nothing, and the
 * bounds-checked cut of one query row out of a flat row-major batch.
 */
#include "backend/metric_index.hpp"

#include <string>

namespace quelm {

QueryResult unfound_query_result(std::uint64_t k) {
    return QueryResult{std::vector<std::int32_t>(k, -1),
                       std::vector<float>(k, std::numeric_limits<float>::infinity())};
}

std::span<const float> batch_row(std::span<const float> queries, std::uint64_t dim, std::uint64_t row) {
    // The product and the sum are both checked, so a huge row index fails instead of wrapping;
    // with dim 3, row 2 spans values 6 up to 9 and needs at least 9 values.
    const std::uint64_t start = checked_mul(row, dim);
    const std::uint64_t end = checked_add(start, dim);
    if (end > queries.size())
        internal_failure("range end index " + std::to_string(end) + " out of range for slice of length " +
                         std::to_string(queries.size()));
    return queries.subspan(start, dim);
}

}  // namespace quelm
