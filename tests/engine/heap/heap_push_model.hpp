#pragma once
// The neighbour-heap push as a literal reading of its rule, for the heap tests to
// compare against: root test, full duplicate scan, then the pushed entry sifts down
// from the root (to the left child when its priority is strictly greater than the
// pushed one, to the right when strictly greater than the one chosen so far).
#include <cstddef>
#include <cstdint>

namespace quelm::heap_test {

// Pushes (u, p) into the max-heap row of K priorities and ids.
inline void model_push(float* pri, std::int32_t* ids, std::size_t K, std::int32_t u, float p) {
    if (K == 0) return;
    if (p >= pri[0]) return;
    for (std::size_t j = 0; j < K; ++j)
        if (ids[j] == u) return;
    std::size_t c = 0;
    for (;;) {
        pri[c] = p;
        ids[c] = u;
        std::size_t chosen = c;
        if (2 * c + 1 < K && pri[2 * c + 1] > p) chosen = 2 * c + 1;
        if (2 * c + 2 < K && pri[2 * c + 2] > pri[chosen]) chosen = 2 * c + 2;
        if (chosen == c) return;
        pri[c] = pri[chosen];
        ids[c] = ids[chosen];
        c = chosen;
    }
}

}  // namespace quelm::heap_test
