/*
 * Computes two scalar build parameters: the candidate count K, capped by n_neighbors and a global
 * limit, and the convergence threshold k × delta × n, evaluated in f32.
 */
#include "nndescent/build_knn_graph.hpp"

#include <algorithm>

#include "core/checked_arithmetic.hpp"

namespace quelm {

std::uint64_t build_candidate_count(std::uint64_t max_candidates, std::uint64_t n_neighbors) {
    return std::min({max_candidates, n_neighbors, MAX_CANDIDATES_LIMIT});
}

std::uint64_t convergence_threshold(std::uint64_t n_neighbors, float delta, std::uint64_t n_points) {
    const float product = (static_cast<float>(n_neighbors) * delta) * static_cast<float>(n_points);
    return saturating_f32_to_u64(product);
}

}  // namespace quelm
