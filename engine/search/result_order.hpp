#pragma once
// The order in which a query's found entries are reported: a stable sort on the
// distance alone. Numbers ascend (-0.0 equal to +0.0, +inf after every finite value),
// NaN comes after every number, and ids are never compared, so ties keep the order
// the entries were handed over in (the result heap's storage order).
#include <cstdint>
#include <vector>

#include "search/neighbor.hpp"

namespace quelm {

struct SplitResults {
    std::vector<std::uint32_t> ids;
    std::vector<float> distances;
};

// Sorts the entries as above and returns their ids and distances as two arrays in
// that order. The entry list is consumed.
SplitResults sort_and_split_results(std::vector<Neighbor>&& entries);

// The same sort, returning the ids alone.
std::vector<std::uint32_t> sort_result_ids(std::vector<Neighbor>&& entries);

// Sorts in place (stable, distance only); no allocation for short lists.
void sort_results_in_place(std::vector<Neighbor>& entries);

}  // namespace quelm
