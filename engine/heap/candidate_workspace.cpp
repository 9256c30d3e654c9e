/*
 * Resets the build-long candidate buffers. Each of the four arrays is taken out of the workspace,
 * refilled to the requested length with its empty marker (-1 for ids, +inf for priorities) and
 * handed back in a CandidateArrays. An allocation that is already large enough is reused.
 */
#include "heap/candidate_workspace.hpp"

#include <limits>
#include <utility>

#include "core/checked_arithmetic.hpp"

namespace quelm {

namespace {

// Takes the array by value so callers move it in. The byte-size check runs before assign, so a
// length whose bytes cannot be represented fails before anything is resized.
template <class T>
std::vector<T> refill(std::vector<T> array, std::uint64_t length, T fill) {
    (void)checked_bytes<T>(static_cast<std::size_t>(length));
    // assign() overwrites in place and reallocates only when capacity < length.
    array.assign(static_cast<std::size_t>(length), fill);
    return array;
}

}  // namespace

std::vector<std::int32_t> reset_ids(std::vector<std::int32_t> array, std::uint64_t length) {
    return refill<std::int32_t>(std::move(array), length, -1);
}

std::vector<float> reset_priorities(std::vector<float> array, std::uint64_t length) {
    return refill<float>(std::move(array), length, std::numeric_limits<float>::infinity());
}

CandidateArrays CandidateWorkspace::reset(std::uint64_t length) {
    CandidateArrays out;
    // std::exchange leaves each workspace member empty; its buffer now lives in the result until
    // the driver moves it back.
    out.new_ids = reset_ids(std::exchange(new_candidates, {}), length);
    out.new_priorities = reset_priorities(std::exchange(new_priorities, {}), length);
    out.old_ids = reset_ids(std::exchange(old_candidates, {}), length);
    out.old_priorities = reset_priorities(std::exchange(old_priorities, {}), length);
    return out;
}

}  // namespace quelm
