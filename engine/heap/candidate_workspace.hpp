#pragma once
// Buffers of candidate building that live for a whole build, so that only the first
// iteration allocates: the four candidate arrays (the id arrays travel out as the
// CandidateSets and are moved back by the driver) and the message storage of the
// parallel path.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "heap/candidate_message.hpp"

namespace quelm {

// Overwrites with -1 and sizes to `length`, growing the allocation only when its
// capacity is below `length`; a longer array is cut and keeps its allocation.
std::vector<std::int32_t> reset_ids(std::vector<std::int32_t> array, std::uint64_t length);
// The same with +inf.
std::vector<float> reset_priorities(std::vector<float> array, std::uint64_t length);

struct CandidateArrays {
    std::vector<std::int32_t> new_ids;
    std::vector<float> new_priorities;
    std::vector<std::int32_t> old_ids;
    std::vector<float> old_priorities;
};

struct CandidateWorkspace {
    std::vector<std::int32_t> new_candidates;
    std::vector<std::int32_t> old_candidates;
    std::vector<float> new_priorities;
    std::vector<float> old_priorities;

    // Parallel path only. Cross-chunk messages, grouped by destination chunk and,
    // within a destination, in source-chunk order and generation order.
    std::vector<std::uint64_t> chunk_seeds;
    // Room for one message per heap slot, so it never grows within a build; left
    // uninitialised, so only the pages that messages actually use get committed.
    std::unique_ptr<CandidateMessage[]> messages;
    std::size_t message_capacity = 0;
    std::vector<std::size_t> block_cursors;        // per (task block, destination chunk)
    std::vector<std::size_t> destination_starts;   // T + 1 message offsets

    // Takes the four candidate arrays out (leaving empty ones) and returns them sized
    // to `length`: ids all -1, priorities all +inf.
    CandidateArrays reset(std::uint64_t length);
};

}  // namespace quelm
