#pragma once
// The exact re-scoring of a quantized query's best candidates and the order of its
// answers: numbers ascend in IEEE total order (-0.0 before +0.0, +inf after every
// finite value), every NaN of either sign comes after every number, and equal keys go
// to the smaller id. A NaN distance comes from a row holding inf or NaN (inf - inf on
// x86 yields a NaN with the sign bit set); such a row is never a nearest neighbour.
// The ids of one query are distinct, so the order is unique.
#include <cstdint>
#include <vector>

namespace quelm {

struct RerankPair {
    float distance;
    std::int32_t id;  // a layout position
};

void sort_rerank_pairs(std::vector<RerankPair>& pairs);

}  // namespace quelm
