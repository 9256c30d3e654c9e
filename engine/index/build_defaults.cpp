/*
 * Fills the NN-descent driver's parameters from a build configuration. The default formulas for
 * leaf size, candidate count and iteration count apply only where the caller gave no value; the
 * other fields are copied through.
 */
#include "index/build_defaults.hpp"

#include <algorithm>
#include <cmath>

#include "core/checked_arithmetic.hpp"

namespace quelm {

std::uint64_t default_leaf_size(std::uint64_t n_neighbors) {
    // k 10 gives min(50, 256) = 50, which is raised to 60. k 30 gives 150, and any k from 52 up
    // caps at 256.
    return std::max<std::uint64_t>(60, std::min<std::uint64_t>(5 * n_neighbors, 256));
}

std::uint64_t default_max_candidates(std::uint64_t n_neighbors) {
    return std::min<std::uint64_t>(n_neighbors, 60);
}

std::uint64_t default_n_iters(std::uint64_t n_points) {
    // n 1000 gives log2 ≈ 9.97, and ceil makes it 10. n 1 gives 0, which the max raises to 5.
    const double c = std::ceil(std::log2(static_cast<double>(n_points)));
    return std::max<std::uint64_t>(5, saturating_f64_to_u64(c));
}

NNDescentConfig nn_descent_config_for(const BuildConfig& config) {
    NNDescentConfig c;
    c.n_neighbors = config.n_neighbors;
    c.n_trees = config.n_trees;
    // value_or takes its argument eagerly, so the default is computed even when the option is set.
    c.leaf_size = config.leaf_size.value_or(default_leaf_size(config.n_neighbors));
    c.max_candidates = config.max_candidates.value_or(default_max_candidates(config.n_neighbors));
    c.n_iters = config.n_iters.value_or(default_n_iters(config.n_points));
    c.max_depth = MAX_TREE_DEPTH;
    c.delta = config.delta;
    c.angular_trees = (config.metric >= 7 && config.metric <= 12) ? 1 : 0;
    c.verbose = config.verbose ? 1 : 0;
    return c;
}

}  // namespace quelm
