#pragma once
// Corrections from a kernel's internal distance to the distance users see. Applied
// once to stored k-NN distances after sorting and to query results; everything inside
// the engine compares internal distances.
#include <cmath>

#include "distance/distance_constants.hpp"

namespace quelm {

enum class DistanceCorrection : unsigned char { None, Sqrt, LogSimilarity, ReciprocalDot };

// Squared euclidean to euclidean.
inline float correct_sqrt(float x) { return std::sqrt(x); }

// Inverse of the logarithmic similarity: 0 maps to 0, FLT_MAX to exactly 1.0.
inline float correct_log_similarity(float x) { return 1.0f - std::exp2(-x); }

// −1/x, the negated dot product; FLT_MAX and +inf (no positive dot) give +0.0.
inline float correct_reciprocal_dot(float x) {
    if (x >= DISTANCE_FLT_MAX) return 0.0f;
    return -1.0f / x;
}

inline float apply_correction(DistanceCorrection correction, float x) {
    switch (correction) {
        case DistanceCorrection::Sqrt:
            return correct_sqrt(x);
        case DistanceCorrection::LogSimilarity:
            return correct_log_similarity(x);
        case DistanceCorrection::ReciprocalDot:
            return correct_reciprocal_dot(x);
        case DistanceCorrection::None:
            break;
    }
    return x;
}

}  // namespace quelm
