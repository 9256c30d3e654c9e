/*
 * Adds the NN-descent phase timings of one build into a single number of seconds.
 */
#include "index/build_stats.hpp"

namespace quelm {

double nn_descent_seconds(const NNDescentStats& stats) {
    double candidates = 0.0;
    for (const double s : stats.candidate_seconds) candidates += s;
    double updates = 0.0;
    for (const double s : stats.update_seconds) updates += s;
    // The parentheses fix the floating-point addition order, so the total is reproducible.
    return ((stats.forest_seconds + stats.leaf_initialization_seconds) + candidates) + updates;
}

}  // namespace quelm
