#pragma once
// NumPy arrays over buffers the engine filled. The vector moves into a capsule that
// becomes the array's base, so the array owns the buffer without a copy and frees it
// when the last view goes. A 2-D result is the row-major reshape (a view) of the 1-D
// array that owns the buffer.
#include <cstdint>
#include <vector>

#include "owned_ref.hpp"
#include "tree/flat_tree.hpp"

namespace quelm::binding {

// 1-D arrays of the vector's length (int32 / float32). Lock held.
OwnedRef int32_array(std::vector<std::int32_t>&& values);
OwnedRef float32_array(std::vector<float>&& values);
// A 1-D int32 array of 2 x pairs.size() values: each pair's first, then its second.
OwnedRef int32_pair_array(std::vector<ChildPair>&& pairs);

// A row-major (rows, cols) view of a 1-D array of rows * cols values. Lock held.
OwnedRef reshape_rows(const OwnedRef& flat, std::uint64_t rows, std::uint64_t cols);

}  // namespace quelm::binding
