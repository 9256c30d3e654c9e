#include "backend/quantized_rerank.hpp"

#include <algorithm>

#include "tree/tree_descent.hpp"

namespace quelm {

void sort_rerank_pairs(std::vector<RerankPair>& pairs) {
    std::sort(pairs.begin(), pairs.end(), [](const RerankPair& a, const RerankPair& b) {
        const std::int32_t ka = total_order_key(a.distance);
        const std::int32_t kb = total_order_key(b.distance);
        if (ka != kb) return ka < kb;
        return a.id < b.id;
    });
}

}  // namespace quelm
