#pragma once
// The exact re-scoring of a quantized query's best candidates and the order of its
// answers: IEEE total order of the distance (a NaN with the sign bit set before every
// number, one without it after +inf, -0.0 before +0.0), then the smaller id. The ids of
// one query are distinct, so the order is unique.
#include <cstdint>
#include <vector>

namespace quelm {

struct RerankPair {
    float distance;
    std::int32_t id;  // a layout position
};

void sort_rerank_pairs(std::vector<RerankPair>& pairs);

}  // namespace quelm
