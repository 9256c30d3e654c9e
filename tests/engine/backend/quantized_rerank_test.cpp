#include "backend/quantized_rerank.hpp"

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace quelm {
namespace {

TEST(QuantizedRerank, TotalOrderThenSmallerId) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::bit_cast<float>(0x7FC00000u);
    const float negative_nan = std::bit_cast<float>(0xFFC00000u);
    std::vector<RerankPair> pairs = {
        {nan, 1}, {0.5f, 9}, {+0.0f, 2}, {inf, 3}, {-0.0f, 7}, {0.5f, 4}, {negative_nan, 8}, {2.0f, 5}, {0.25f, 6},
    };
    sort_rerank_pairs(pairs);
    std::vector<std::int32_t> ids;
    for (const RerankPair& p : pairs) ids.push_back(p.id);
    // -NaN first, -0.0 before +0.0, equal distances by id, +NaN after +inf.
    EXPECT_EQ(ids, (std::vector<std::int32_t>{8, 7, 2, 6, 4, 9, 5, 3, 1}));
}

}  // namespace
}  // namespace quelm
