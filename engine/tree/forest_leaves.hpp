#pragma once
// The leaves of a whole forest as point-id lists: all trees in seed order, each tree
// contributing every point id exactly once. The input of leaf initialization.
#include <cstdint>
#include <vector>

namespace quelm {

using ForestLeaves = std::vector<std::vector<std::int32_t>>;

}  // namespace quelm
