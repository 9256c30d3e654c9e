#pragma once
// The candidate lists of one NN-descent iteration: per vertex a row of K new and a row
// of K old candidate ids. Rows keep the array order of the priority heaps that built
// them, so empty slots (-1) can stand anywhere and readers skip ids below 0.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/internal_failure.hpp"

namespace quelm {

struct CandidateSets {
    std::vector<std::int32_t> new_candidates;  // n x K, row-major
    std::vector<std::int32_t> old_candidates;  // n x K, row-major
    std::uint64_t n_points = 0;
    std::uint64_t max_candidates = 0;

    std::span<const std::int32_t> new_row(std::uint64_t v) const { return row_of(new_candidates, v); }
    std::span<const std::int32_t> old_row(std::uint64_t v) const { return row_of(old_candidates, v); }

private:
    std::span<const std::int32_t> row_of(const std::vector<std::int32_t>& ids, std::uint64_t v) const {
        check_index(v, n_points);
        const std::size_t start = static_cast<std::size_t>(v * max_candidates);
        const std::size_t end = start + static_cast<std::size_t>(max_candidates);
        if (end > ids.size()) fail_index_out_of_bounds(ids.size(), end - 1);
        return {ids.data() + start, static_cast<std::size_t>(max_candidates)};
    }
};

}  // namespace quelm
