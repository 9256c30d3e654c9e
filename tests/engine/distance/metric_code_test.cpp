/*
 * Tests the table that maps metric names to numeric codes. They check name lookup with ASCII case
 * folding and exact length, the row count and row order, and the canonical name carried by the
 * first row of each code. They also check which codes count as angular, and that UNKNOWN_METRIC,
 * 26, lies just past the largest code, 25.
 */
#include "distance/metric_code.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>

namespace quelm {
namespace {

// Passes an explicit pointer and length rather than a C string, so the case "l2\0" is looked up
// with length 3 and its trailing NUL byte counts.
MetricCode lookup(const std::string& name) { return lookup_metric_code(name.data(), name.size()); }

TEST(MetricCode, AliasLookup) {
    const struct {
        std::string name;
        MetricCode code;
    } cases[] = {
        // Case folding of ASCII letters only.
        {"Euclidean", 0},
        {"L2", 0},
        {"COSINE", 7},
        {"Jensen-Shannon", 24},
        {"SYMMETRIC-KL", 25},
        {"Symmetric_Kullback_Liebler", 25},
        {"IP", 8},
        {"LinF", 4},
        // Hyphenated rows exist only for two metrics.
        {"jensen-shannon", 24},
        {"jensen_shannon", 24},
        {"symmetric-kl", 25},
        {"squared-euclidean", UNKNOWN_METRIC},
        {"true-angular", UNKNOWN_METRIC},
        {"inner-product", UNKNOWN_METRIC},
        // Rows out of code order.
        {"sokalsneath", 21},
        {"sokalmichener", 20},
        // Near misses.
        {"symmetric_kullback_leibler", UNKNOWN_METRIC},
        {"cosine ", UNKNOWN_METRIC},
        {" cosine", UNKNOWN_METRIC},
        {"", UNKNOWN_METRIC},
        {"cosin", UNKNOWN_METRIC},
        {"cosines", UNKNOWN_METRIC},
        {std::string("l2\0", 3), UNKNOWN_METRIC},
        {"cos\xC4\xB1ne", UNKNOWN_METRIC},  // a two-byte UTF-8 letter: the length differs
        {"\xC3\x89uclidean", UNKNOWN_METRIC},
        // Only 'A'..'Z' fold: bytes that OR 0x20 would turn into '-' or '_' stay distinct.
        {"jensen\x0Dshannon", UNKNOWN_METRIC},
        {"jensen\x7Fshannon", UNKNOWN_METRIC},
        {"symmetric\x7Fkl", UNKNOWN_METRIC},
        {"l\x12", UNKNOWN_METRIC},
        {"euclidean2", UNKNOWN_METRIC},
        {"squaredeuclidean", UNKNOWN_METRIC},
    };
    // Casting both sides to int makes a failure print numbers; the quoted name shows leading or
    // trailing spaces and embedded bytes.
    for (const auto& c : cases) {
        EXPECT_EQ(int{lookup(c.name)}, int{c.code}) << '"' << c.name << '"';
    }
    // The string_view overload must fold case the same way as the pointer-and-length form.
    EXPECT_EQ(int{lookup_metric_code(std::string_view("MaNhAtTaN"))}, 3);
}

TEST(MetricCode, TableRowsAndCanonicalNames) {
    // The 36 rows are fixed here, and the named rows pin both ends and the one place where codes
    // 21 and 20 appear out of ascending order.
    ASSERT_EQ(METRIC_ALIAS_TABLE.size(), 36u);
    EXPECT_EQ(METRIC_ALIAS_TABLE.front().name, "euclidean");
    EXPECT_EQ(METRIC_ALIAS_TABLE[27].name, "sokalsneath");
    EXPECT_EQ(METRIC_ALIAS_TABLE[28].name, "sokalmichener");
    EXPECT_EQ(METRIC_ALIAS_TABLE.back().name, "symmetric_kullback_liebler");

    // Every row is found by its own name and by its upper-case spelling, with its code.
    std::set<std::string> seen;
    for (const MetricAlias& row : METRIC_ALIAS_TABLE) {
        EXPECT_EQ(lookup(std::string(row.name)), row.code) << row.name;
        std::string upper(row.name);
        // Only 'a'..'z' are raised, so '_' and '-' in the name stay as they are and the upper-case
        // spelling must still resolve to the same code.
        for (char& ch : upper)
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        EXPECT_EQ(lookup(upper), row.code) << upper;
        // A second insert of the same name would return false, so this proves no name appears
        // twice in the table.
        EXPECT_TRUE(seen.insert(std::string(row.name)).second) << row.name;
    }

    // The first row of each code carries the canonical name; code 1 has none.
    const char* canonical[26] = {"euclidean",      "",           "sqeuclidean",   "manhattan",     "chebyshev",
                                 "canberra",       "braycurtis", "cosine",        "inner_product", "dot",
                                 "correlation",    "true_angular", "tsss",        "hamming",       "jaccard",
                                 "dice",           "matching",   "kulsinski",     "rogerstanimoto", "russellrao",
                                 "sokalmichener",  "sokalsneath", "yule",         "hellinger",     "jensen_shannon",
                                 "symmetric_kl"};
    for (int code = 0; code < 26; ++code) {
        const MetricAlias* first = nullptr;
        for (const MetricAlias& row : METRIC_ALIAS_TABLE)
            if (row.code == code) {
                first = &row;
                break;
            }
        // Code 1 has no row of its own, so no name ever looks up to it; the first-row search must
        // therefore end with nullptr.
        if (code == 1) {
            EXPECT_EQ(first, nullptr);
        } else {
            ASSERT_NE(first, nullptr) << code;
            EXPECT_EQ(first->name, canonical[code]);
        }
    }
}

// The whole table, row by row: the order is public (named_distances) and every alias
// carries its own code, not only the first row of each code.
TEST(MetricCode, EveryRowInOrder) {
    const struct {
        const char* name;
        int code;
    } rows[] = {
        {"euclidean", 0},       {"l2", 0},
        {"sqeuclidean", 2},     {"squared_euclidean", 2},
        {"manhattan", 3},       {"taxicab", 3},
        {"l1", 3},              {"chebyshev", 4},
        {"linfinity", 4},       {"linfty", 4},
        {"linf", 4},            {"canberra", 5},
        {"braycurtis", 6},      {"cosine", 7},
        {"inner_product", 8},   {"ip", 8},
        {"dot", 9},             {"correlation", 10},
        {"true_angular", 11},   {"tsss", 12},
        {"hamming", 13},        {"jaccard", 14},
        {"dice", 15},           {"matching", 16},
        {"kulsinski", 17},      {"rogerstanimoto", 18},
        {"russellrao", 19},     {"sokalsneath", 21},
        {"sokalmichener", 20},  {"yule", 22},
        {"hellinger", 23},      {"jensen_shannon", 24},
        {"jensen-shannon", 24}, {"symmetric_kl", 25},
        {"symmetric-kl", 25},   {"symmetric_kullback_liebler", 25},
    };
    // Fails the build, not just the test, if the table gains or loses a row without this list
    // being updated.
    static_assert(std::size(rows) == METRIC_ALIAS_COUNT);
    for (std::size_t r = 0; r < METRIC_ALIAS_COUNT; ++r) {
        EXPECT_EQ(METRIC_ALIAS_TABLE[r].name, rows[r].name) << "row " << r;
        EXPECT_EQ(int{METRIC_ALIAS_TABLE[r].code}, rows[r].code) << "row " << r;
    }
}

TEST(MetricCode, AngularTreesForCodesSevenToTwelve) {
    // Every possible byte value is tried, so codes outside the table, 26 to 255, must also report
    // false.
    for (int code = 0; code <= 255; ++code) {
        EXPECT_EQ(uses_angular_trees(static_cast<MetricCode>(code)), code >= 7 && code <= 12) << code;
    }
    EXPECT_EQ(UNKNOWN_METRIC, 26);
}

}  // namespace
}  // namespace quelm
