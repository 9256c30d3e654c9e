#pragma once
// The values a build gives the three optional NN-descent options when the caller left
// them out. An explicit value, 0 included, is used unchanged.
#include <cstdint>

#include "index/build_config.hpp"
#include "nndescent/build_knn_graph.hpp"

namespace quelm {

// max(60, min(5 k, 256)), 5 k in wrapping u64 arithmetic.
std::uint64_t default_leaf_size(std::uint64_t n_neighbors);

// min(k, 60).
std::uint64_t default_max_candidates(std::uint64_t n_neighbors);

// max(5, ceil(log2(n))) with log2 and ceil in f64, converted with saturation (n = 0
// gives log2 = -inf, hence 5).
std::uint64_t default_n_iters(std::uint64_t n_points);

// The driver's parameters for a build: the defaults filled in, max_depth
// MAX_TREE_DEPTH, angular trees for the metric codes 7 to 12.
NNDescentConfig nn_descent_config_for(const BuildConfig& config);

}  // namespace quelm
