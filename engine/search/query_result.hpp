#pragma once
// The answer to one query: exactly k ids (original row numbers, nearest first, -1 where
// fewer were found) and k distances (corrected, +inf where fewer were found).
#include <cstdint>
#include <vector>

namespace quelm {

struct QueryResult {
    std::vector<std::int32_t> ids;
    std::vector<float> distances;
};

}  // namespace quelm
