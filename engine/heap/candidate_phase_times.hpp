#pragma once
// Seconds spent in the five phases of one candidate-building call, measured on the
// monotonic clock; one record per iteration in the build statistics.
namespace quelm {

struct CandidatePhaseTimes {
    double initialization = 0.0;
    double forward = 0.0;
    double reverse = 0.0;  // always 0.0 on the sequential path
    double mark = 0.0;
    double release = 0.0;
};

}  // namespace quelm
