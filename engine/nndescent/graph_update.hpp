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

// Most tasks (and row partitions) one update step is split into. How the updates of a
// step are split never changes the heap (every row takes its pushes in generation
// order), but the routing structures grow with tasks x partitions, so a pool of
// thousands of threads would spend gigabytes on them; beyond this the extra threads
// could not be fed anyway.
inline constexpr std::uint64_t MAX_UPDATE_TASKS = 1024;

}  // namespace quelm
