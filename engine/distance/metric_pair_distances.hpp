#pragma once
// Distances between given pairs of rows of one float32 matrix, under one of the five
// metrics whose plain formulas can be measured on their own (euclidean, sqeuclidean,
// cosine, inner_product, dot), through metric_distance: no correction, no index.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/python_error.hpp"
#include "core/strided_array.hpp"
#include "distance/metric_code.hpp"

namespace quelm {

// Metric codes 0, 1, 2, 7, 8 and 9, as a bit mask over codes 0 to 9.
inline constexpr std::uint32_t PAIR_DISTANCE_METRICS = 0x387;

inline constexpr bool is_pair_distance_metric(MetricCode code) {
    return code <= 9 && ((PAIR_DISTANCE_METRICS >> code) & 1u) != 0;
}

// Checks, in order: equal pair counts, the metric name known (ASCII case folded) and
// admitted, then each pair just before its distance (negative pairs_i, negative
// pairs_j, pairs_i beyond the rows, pairs_j beyond the rows). The first failure is the
// result; no partial distances are returned. data is 2-D, the pair arrays 1-D.
Fallible<std::vector<float>> metric_pair_distances(std::string_view metric, const StridedArray<float>& data,
                                                   const StridedArray<std::int32_t>& pairs_i,
                                                   const StridedArray<std::int32_t>& pairs_j);

}  // namespace quelm
