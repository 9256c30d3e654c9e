#pragma once
// One reverse candidate crossing from the chunk that generated it to the chunk that
// owns its target row. The kind travels in the sign of `source`: a new entry carries
// ~v (so vertex 0 travels as -1), an old entry carries v itself.
#include <cstdint>

namespace quelm {

struct CandidateMessage {
    std::int32_t target;
    std::int32_t source;
    float priority;
};

inline constexpr std::int32_t encode_candidate_source(std::int32_t v, bool is_new) { return is_new ? ~v : v; }
inline constexpr bool candidate_source_is_new(std::int32_t source) { return source < 0; }
inline constexpr std::int32_t decode_candidate_source(std::int32_t source) { return source < 0 ? ~source : source; }

}  // namespace quelm
