#pragma once
// The index tests' data: points around six centres (see test_support/index_fixtures.hpp).
#include <cstdint>
#include <vector>

#include "index/index.hpp"
#include "test_support/index_fixtures.hpp"

namespace quelm::index_testing {

inline std::vector<float> clustered_points(std::uint64_t n, std::uint64_t dim, std::uint64_t seed) {
    return test_support::clustered_data(n, dim, 6, seed);
}

}  // namespace quelm::index_testing
