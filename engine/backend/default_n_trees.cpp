#include <algorithm>
#include <cmath>

#include "backend/build_request.hpp"
#include "core/checked_arithmetic.hpp"

namespace quelm {

std::uint64_t default_n_trees(std::uint64_t n_points) {
    // std::round rounds halves away from zero; log10(0) = -inf saturates to 0.
    const double x = std::round(2.0 * std::log10(static_cast<double>(n_points)));
    const std::uint64_t trees = std::min<std::uint64_t>(saturating_f64_to_u64(x), 12);
    return trees < 4 ? 3 : trees;
}

}  // namespace quelm
