/*
 * Computes metric_distance between listed pairs of rows of a 2-D float array. It validates in this
 * order: equal pair counts, a known metric name, a code accepted by is_pair_distance_metric, and
 * then each pair just before scoring it. The first failure becomes a value error, and no partial
 * values are returned.
 */
#include "distance/metric_pair_distances.hpp"

#include <string>

#include "core/checked_arithmetic.hpp"
#include "distance/metric_distance.hpp"

namespace quelm {

Fallible<std::vector<float>> metric_pair_distances(std::string_view metric, const StridedArray<float>& data,
                                                   const StridedArray<std::int32_t>& pairs_i,
                                                   const StridedArray<std::int32_t>& pairs_j) {
    if (pairs_i.size() != pairs_j.size())
        return PythonError::value_error("pairs_i and pairs_j must have the same length");
    // Name matching folds ASCII case only, so "Cosine" is accepted but " cosine" is not.
    const MetricCode code = lookup_metric_code(metric);
    if (code == UNKNOWN_METRIC)
        return PythonError::value_error(
            "Unknown benchmark distance metric: " + std::string(metric) +
            " (expected one of: sqeuclidean, euclidean, cosine, dot, inner_product)");
    if (!is_pair_distance_metric(code))
        return PythonError::value_error(
            "benchmark_distances currently supports metrics: sqeuclidean, euclidean, cosine, dot, inner_product");

    const std::uint64_t n_points = data.extent(0);
    const std::size_t dim = static_cast<std::size_t>(data.extent(1));
    const std::size_t n_pairs = static_cast<std::size_t>(pairs_i.size());
    (void)checked_bytes<float>(n_pairs);
    std::vector<float> result(n_pairs);
    // Rows that are not laid out as plain float runs are gathered here.
    std::vector<float> row_i_scratch(data.dense() ? 0 : dim);
    std::vector<float> row_j_scratch(data.dense() ? 0 : dim);

    for (std::size_t p = 0; p < n_pairs; ++p) {
        const std::int32_t i = pairs_i.flat(p);
        // The order within each pair is: i negative, j negative, i out of range, j out of range.
        // So the pair (-1, 99) reports the negative pairs_i entry.
        if (i < 0) return PythonError::value_error("pairs_i[" + std::to_string(p) + "] is negative");
        const std::int32_t j = pairs_j.flat(p);
        if (j < 0) return PythonError::value_error("pairs_j[" + std::to_string(p) + "] is negative");
        if (static_cast<std::uint64_t>(i) >= n_points)
            return PythonError::value_error("pairs_i[" + std::to_string(p) + "]=" + std::to_string(i) +
                                            " out of range for n_points=" + std::to_string(n_points) + " ");
        if (static_cast<std::uint64_t>(j) >= n_points)
            return PythonError::value_error("pairs_j[" + std::to_string(p) + "]=" + std::to_string(j) +
                                            " out of range for n_points=" + std::to_string(n_points) + " ");
        const float* x = data.row(static_cast<std::uint64_t>(i), row_i_scratch);
        const float* y = data.row(static_cast<std::uint64_t>(j), row_j_scratch);
        // Both rows hold dim values, so the length check inside metric_distance never fails here.
        result[p] = metric_distance(code, x, dim, y, dim);
    }
    return result;
}

}  // namespace quelm
