#pragma once
// Distance between two vectors by metric code, without an index and without a
// correction. Euclidean returns the square root itself; cosine, inner_product and dot
// return values of their own (see metric_distance.cpp), not the engine's kernels.
#include <cstddef>

#include "distance/metric_code.hpp"

namespace quelm {

// n is the length of x; y must hold at least n values (extra values are ignored). A
// shorter y with n >= 1 is an internal failure of the index-out-of-bounds kind. metric
// must be 0 to 25.
float metric_distance(MetricCode metric, const float* x, std::size_t n, const float* y, std::size_t y_len);

}  // namespace quelm
