#include "search/result_order.hpp"

#include <algorithm>
#include <cmath>

namespace quelm {

namespace {

// a before b exactly when a's distance is a number and a >= b is false.
inline bool reported_before(const Neighbor& a, const Neighbor& b) {
    return !std::isnan(a.distance) && !(a.distance >= b.distance);
}

// Below this length an insertion sort (stable, allocation-free) beats the merge sort.
constexpr std::size_t INSERTION_SORT_MAX = 64;

}  // namespace

void sort_results_in_place(std::vector<Neighbor>& entries) {
    const std::size_t n = entries.size();
    if (n > INSERTION_SORT_MAX) {
        std::stable_sort(entries.begin(), entries.end(), reported_before);
        return;
    }
    Neighbor* a = entries.data();
    for (std::size_t i = 1; i < n; ++i) {
        const Neighbor x = a[i];
        std::size_t j = i;
        while (j > 0 && reported_before(x, a[j - 1])) {
            a[j] = a[j - 1];
            --j;
        }
        a[j] = x;
    }
}

SplitResults sort_and_split_results(std::vector<Neighbor>&& entries) {
    std::vector<Neighbor> owned = std::move(entries);
    sort_results_in_place(owned);
    SplitResults out;
    out.ids.reserve(owned.size());
    out.distances.reserve(owned.size());
    for (const Neighbor& e : owned) {
        out.ids.push_back(e.id);
        out.distances.push_back(e.distance);
    }
    return out;
}

std::vector<std::uint32_t> sort_result_ids(std::vector<Neighbor>&& entries) {
    std::vector<Neighbor> owned = std::move(entries);
    sort_results_in_place(owned);
    std::vector<std::uint32_t> ids;
    ids.reserve(owned.size());
    for (const Neighbor& e : owned) ids.push_back(e.id);
    return ids;
}

}  // namespace quelm
