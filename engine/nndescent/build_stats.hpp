#pragma once
// The measurements of one build: one entry per iteration run in each list, and the
// two one-off phase times.
#include <cstdint>
#include <vector>

#include "heap/candidates.hpp"

namespace quelm {

struct NNDescentStats {
    std::vector<double> candidate_seconds;
    std::vector<CandidatePhaseTimes> candidate_phases;
    std::vector<double> update_seconds;
    std::vector<double> update_generation_seconds;
    std::vector<double> update_application_seconds;
    std::vector<std::uint64_t> updates;
    double forest_seconds = 0;
    double leaf_initialization_seconds = 0;
};

// The per-iteration lists start with room for at most this many entries and grow: the
// iteration limit is a user option and may be astronomically large.
inline constexpr std::uint64_t MAX_RESERVED_ITERATIONS = 64;

}  // namespace quelm
