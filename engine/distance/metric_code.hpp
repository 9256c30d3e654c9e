#pragma once
// Metric names and their codes. A user names a metric by a string; everything after
// the lookup works on the small integer code.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quelm {

// Valid codes are 0 to 25. Code 1 has no name and is treated as euclidean by every
// switch over codes.
using MetricCode = std::uint8_t;

// What the lookup returns for a name in no row. Never dispatched on.
inline constexpr MetricCode UNKNOWN_METRIC = 26;

struct MetricAlias {
    std::string_view name;
    MetricCode code;
};

inline constexpr std::size_t METRIC_ALIAS_COUNT = 36;

// Scanned in this order by the lookup and listed in this order as the module's
// named_distances. Not sorted by code: sokalsneath (21) precedes sokalmichener (20).
// The last row's spelling is part of the public name set and must stay as it is.
inline constexpr std::array<MetricAlias, METRIC_ALIAS_COUNT> METRIC_ALIAS_TABLE{{
    {"euclidean", 0},
    {"l2", 0},
    {"sqeuclidean", 2},
    {"squared_euclidean", 2},
    {"manhattan", 3},
    {"taxicab", 3},
    {"l1", 3},
    {"chebyshev", 4},
    {"linfinity", 4},
    {"linfty", 4},
    {"linf", 4},
    {"canberra", 5},
    {"braycurtis", 6},
    {"cosine", 7},
    {"inner_product", 8},
    {"ip", 8},
    {"dot", 9},
    {"correlation", 10},
    {"true_angular", 11},
    {"tsss", 12},
    {"hamming", 13},
    {"jaccard", 14},
    {"dice", 15},
    {"matching", 16},
    {"kulsinski", 17},
    {"rogerstanimoto", 18},
    {"russellrao", 19},
    {"sokalsneath", 21},
    {"sokalmichener", 20},
    {"yule", 22},
    {"hellinger", 23},
    {"jensen_shannon", 24},
    {"jensen-shannon", 24},
    {"symmetric_kl", 25},
    {"symmetric-kl", 25},
    {"symmetric_kullback_liebler", 25},
}};

// ASCII upper-case letters only; every other byte (digits, '-', '_', bytes >= 0x80)
// is kept, so there is no Unicode folding and no separator normalisation.
constexpr unsigned char fold_metric_byte(unsigned char b) {
    return (b >= 0x41 && b <= 0x5A) ? static_cast<unsigned char>(b | 0x20) : b;
}

// First row whose name has the same byte length and equal folded bytes; else
// UNKNOWN_METRIC. No trimming.
constexpr MetricCode lookup_metric_code(const char* data, std::size_t len) {
    for (const MetricAlias& row : METRIC_ALIAS_TABLE) {
        if (row.name.size() != len) continue;
        bool same = true;
        for (std::size_t i = 0; i < len; ++i) {
            if (fold_metric_byte(static_cast<unsigned char>(row.name[i])) !=
                fold_metric_byte(static_cast<unsigned char>(data[i]))) {
                same = false;
                break;
            }
        }
        if (same) return row.code;
    }
    return UNKNOWN_METRIC;
}

constexpr MetricCode lookup_metric_code(std::string_view name) {
    return lookup_metric_code(name.data(), name.size());
}

// Codes 7 to 12 (cosine, inner_product, dot, correlation, true_angular, tsss) split
// trees by angle; all others by euclidean hyperplanes.
constexpr bool uses_angular_trees(MetricCode code) {
    return static_cast<std::uint8_t>(code - 7) < 6;
}

}  // namespace quelm
