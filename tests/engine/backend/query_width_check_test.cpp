/*
 * Drives the query width rules with triples of k, candidate width c and rerank width r.
 * check_query_widths yields an optional PythonError whose message and ValueError class are
 * compared. rerank_requested and check_rerank_available decide whether released FP32 data refuses
 * a query, and check_quantized_query applies the width rules first and then that check.
 * check_quantized_search_size refuses oversized searches by throwing std::bad_alloc.
 */
#include "backend/query_width_check.hpp"

#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/query_size_check.hpp"

namespace quelm {
namespace {

// An absent error reads as the empty string, so the tables use "" for passing triples and a single
// EXPECT_EQ covers both outcomes.
std::string text(const std::optional<PythonError>& e) { return e ? e->message : ""; }

TEST(QueryWidthCheck, RulesInOrderWithTheirTexts) {
    struct Case {
        std::uint64_t k, c, r;
        std::string message;
    };
    const std::vector<Case> cases = {
        {10, 0, 0, ""},
        {10, 0, 5, ""},  // c = 0 passes unchecked
        {10, 0, 50, ""},
        {10, 10, 0, ""},
        {10, 20, 10, ""},
        {10, 20, 20, ""},
        {0, 0, 0, ""},
        {0, 3, 1, ""},
        {10, 9, 0, "candidate_width 9 must be at least k (10)"},
        {10, 9, 50, "candidate_width 9 must be at least k (10)"},  // first failing rule wins
        {10, 20, 21, "rerank_width 21 must not exceed candidate_width 20"},
        {10, 20, 9, "rerank_width 9 must be zero or at least k (10)"},
        {10, 20, 1, "rerank_width 1 must be zero or at least k (10)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.k) + " " + std::to_string(c.c) + " " + std::to_string(c.r));
        // The class is checked only when an error came back, since a passing triple has none to
        // compare.
        const auto e = check_query_widths(c.k, c.c, c.r);
        EXPECT_EQ(text(e), c.message);
        if (e) {
            EXPECT_EQ(e->error_class, PythonErrorClass::ValueError);
        }
    }
}

TEST(QueryWidthCheck, RerankConditionAndReleasedData) {
    struct Case {
        std::uint64_t k, c, r;
        bool rerank;
    };
    // These cases show that with c = 0 a rerank is requested only when r exceeds k ({10, 0, 10}
    // no, {10, 0, 11} yes). With c set, any nonzero r requests one.
    const std::vector<Case> cases = {
        {10, 0, 0, false}, {10, 0, 10, false}, {10, 0, 11, true},  {10, 10, 0, false},
        {10, 10, 10, true}, {10, 30, 20, true}, {0, 0, 0, false},   {0, 0, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.k) + " " + std::to_string(c.c) + " " + std::to_string(c.r));
        EXPECT_EQ(rerank_requested(c.k, c.c, c.r), c.rerank);
        // With FP32 data kept, no triple is refused, whether or not it asks for a rerank.
        EXPECT_EQ(check_rerank_available(c.k, c.c, c.r, true), std::nullopt);
        EXPECT_EQ(text(check_rerank_available(c.k, c.c, c.r, false)),
                  c.rerank ? "exact reranking is unavailable because FP32 vector data was released" : "");
    }
    // The width rules come first.
    EXPECT_EQ(text(check_quantized_query(10, 5, 5, false)), "candidate_width 5 must be at least k (10)");
    // (10, 20, 10) passes the width rules and requests a rerank, so only the released data refuses
    // it. With r = 0 the same widths request nothing and pass.
    EXPECT_EQ(text(check_quantized_query(10, 20, 10, false)), FP32_DATA_RELEASED_MESSAGE);
    EXPECT_EQ(check_quantized_query(10, 20, 10, true), std::nullopt);
    EXPECT_EQ(check_quantized_query(10, 20, 0, false), std::nullopt);
}

TEST(QuantizedSearchSize, TheSearchedWidthDecides) {
    // The search keeps c results, or max(k, r) when c is 0; k itself is the answer's
    // size, checked with the batch.
    const std::uint64_t huge = std::uint64_t{1} << 40;
    // max pushes c or max(k, r) to the top of the range, which must be refused rather than wrapped
    // into a small size.
    const std::uint64_t max = ~std::uint64_t{0};
    struct Case {
        std::uint64_t k, c, r;
        bool refused;
    };
    // {10, 0, huge} is refused because with c = 0 the search keeps max(k, r) = huge results.
    const std::vector<Case> cases = {
        {10, 0, 0, false},   {10, 20, 10, false}, {huge, 0, 0, true},  {10, huge, 0, true},
        {10, 0, huge, true}, {10, huge, huge, true}, {max, 0, 0, true}, {10, 0, max, true},
        {10, max, 10, true}, {huge, 10, 0, false},  // a width below k: refused as a width, not a size
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.k) + " " + std::to_string(c.c) + " " + std::to_string(c.r));
        if (c.refused)
            EXPECT_THROW(check_quantized_search_size(c.k, c.c, c.r), std::bad_alloc);
        else
            EXPECT_NO_THROW(check_quantized_search_size(c.k, c.c, c.r));
    }
}

}  // namespace
}  // namespace quelm
