#pragma once
// Internal failures of slices that a consistent index never produces: a range whose
// start lies after its end, and a range that ends beyond its array.
#include <cstdint>
#include <string>

#include "core/internal_failure.hpp"

namespace quelm {

// "slice index starts at <start> but ends at <end>"
[[noreturn]] inline void fail_slice_start_after_end(std::uint64_t start, std::uint64_t end) {
    internal_failure("slice index starts at " + std::to_string(start) + " but ends at " + std::to_string(end));
}

// "range end index <end> out of range for slice of length <len>"
[[noreturn]] inline void fail_range_end(std::uint64_t end, std::uint64_t len) {
    internal_failure("range end index " + std::to_string(end) + " out of range for slice of length " +
                     std::to_string(len));
}

// Checks that [start, end) lies inside an array of len values.
inline void check_range(std::uint64_t start, std::uint64_t end, std::uint64_t len) {
    if (start > end) fail_slice_start_after_end(start, end);
    if (end > len) fail_range_end(end, len);
}

}  // namespace quelm
