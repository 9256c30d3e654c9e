#include "backend/quantized_rerank.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tree/tree_descent.hpp"

namespace quelm {

namespace {

// Total-order key of a number; every NaN shares the largest key, which lies above the
// key of +inf (0x7F800000), so NaNs sort last and among themselves by id.
inline std::int32_t rerank_key(float distance) {
    return std::isnan(distance) ? std::numeric_limits<std::int32_t>::max() : total_order_key(distance);
}

}  // namespace

void sort_rerank_pairs(std::vector<RerankPair>& pairs) {
    std::sort(pairs.begin(), pairs.end(), [](const RerankPair& a, const RerankPair& b) {
        const std::int32_t ka = rerank_key(a.distance);
        const std::int32_t kb = rerank_key(b.distance);
        if (ka != kb) return ka < kb;
        return a.id < b.id;
    });
}

}  // namespace quelm
