#pragma once
// One proposed edge of the k-NN graph: offered to row p (as neighbour q) and to row q
// (as neighbour p), both at the same distance. Shared by leaf initialization and the
// local join.
#include <cstdint>

namespace quelm {

struct GraphUpdate {
    std::int32_t p;
    std::int32_t q;
    float distance;

    friend bool operator==(const GraphUpdate& a, const GraphUpdate& b) {
        // Bitwise on the distance so that NaN payloads and -0.0 compare as stored.
        return a.p == b.p && a.q == b.q && __builtin_memcmp(&a.distance, &b.distance, sizeof(float)) == 0;
    }
};
static_assert(sizeof(GraphUpdate) == 12, "GraphUpdate is three packed 4-byte fields");

}  // namespace quelm
