#pragma once
// The timings of one build, in seconds. Preparation later sets search_graph_seconds and
// layout_seconds and adds both to total_seconds.
#include "nndescent/build_stats.hpp"

namespace quelm {

struct BuildStats {
    NNDescentStats nn_descent_stats;
    double sort_seconds = 0;
    double distance_correction_seconds = 0;
    double search_graph_seconds = 0;
    double layout_seconds = 0;
    double raw_graph_seconds = 0;
    double total_seconds = 0;
};

// ((forest + leaf initialization) + sum of candidate_seconds) + sum of update_seconds,
// each sum added from 0 in iteration order.
double nn_descent_seconds(const NNDescentStats& stats);

}  // namespace quelm
