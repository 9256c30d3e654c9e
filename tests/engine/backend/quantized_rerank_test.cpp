/*
 * Checks the order sort_rerank_pairs gives to (score, id) pairs. Each case copies its pairs, sorts
 * the copy in place and compares only the resulting ids, so the score order is seen through where
 * each id lands.
 */
#include "backend/quantized_rerank.hpp"

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace quelm {
namespace {

// Numbers ascend in total order (-0.0 before +0.0), NaNs of either sign follow +inf,
// and equal keys go to the smaller id.
TEST(QuantizedRerank, NumbersInTotalOrderThenNansThenSmallerId) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::bit_cast<float>(0x7FC00000u);
    const float negative_nan = std::bit_cast<float>(0xFFC00000u);  // x86's inf - inf
    // negative_nan and payload_nan both have the sign bit set, so an order that simply respected
    // the sign would put them first; the cases expect them after +inf.
    const float payload_nan = std::bit_cast<float>(0xFF800001u);
    struct Case {
        const char* what;
        std::vector<RerankPair> pairs;
        std::vector<std::int32_t> ids;
    };
    const std::vector<Case> cases = {
        {"mixed",
         {{nan, 1}, {0.5f, 9}, {+0.0f, 2}, {inf, 3}, {-0.0f, 7}, {0.5f, 4}, {negative_nan, 8}, {2.0f, 5}, {0.25f, 6}},
         {7, 2, 6, 4, 9, 5, 3, 1, 8}},
        {"a negative NaN never leads", {{negative_nan, 0}, {0.5f, 1}, {2.0f, 2}}, {1, 2, 0}},
        {"NaNs of both signs after +inf, by id", {{nan, 1}, {inf, 9}, {negative_nan, 0}, {payload_nan, 4}},
         {9, 0, 1, 4}},
        {"numbers alone", {{0.5f, 9}, {+0.0f, 2}, {-0.0f, 7}, {-1.0f, 3}, {0.5f, 4}, {2.0f, 5}, {-inf, 8}},
         {8, 3, 7, 2, 4, 9, 5}},
        {"only NaNs", {{nan, 3}, {negative_nan, 2}, {nan, 1}}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Sorting a copy leaves the const case table alone, so each case starts from its listed
        // order.
        std::vector<RerankPair> pairs = c.pairs;
        sort_rerank_pairs(pairs);
        std::vector<std::int32_t> ids;
        for (const RerankPair& p : pairs) ids.push_back(p.id);
        // In "mixed" the score 0.5f appears with ids 9 and 4, and the expected 4 before 9 shows
        // the tie going to the smaller id.
        EXPECT_EQ(ids, c.ids);
    }
}

}  // namespace
}  // namespace quelm
