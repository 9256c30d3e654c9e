#pragma once
// Which vertices the current query has evaluated. A vertex is visited when its stamp
// equals the generation; a new query bumps the generation instead of clearing the
// stamps, which are zeroed only when the set is created or resized and once every
// 65535 queries, when the 16-bit generation wraps.
#include <cstdint>
#include <vector>

#include "core/internal_failure.hpp"

namespace quelm {

class VisitedSet {
public:
    // n_vertices zero stamps, generation 1; "capacity overflow" when the stamps do not fit.
    explicit VisitedSet(std::uint64_t n_vertices);

    // Starts a new query over n_vertices vertices: afterwards no vertex is visited.
    void reset(std::uint64_t n_vertices);

    // Marks v visited and returns whether it was not visited before. A v at or above the
    // vertex count is an internal failure.
    bool mark(std::uint64_t v) {
        if (v >= stamps_.size()) fail_index_out_of_bounds(stamps_.size(), v);
        std::uint16_t& stamp = stamps_[v];
        const bool fresh = stamp != generation_;
        stamp = generation_;
        return fresh;
    }

    std::uint64_t n_vertices() const { return n_vertices_; }
    std::uint16_t generation() const { return generation_; }
    // One stamp per vertex (for inspection in tests).
    const std::vector<std::uint16_t>& stamps() const { return stamps_; }

private:
    std::vector<std::uint16_t> stamps_;
    std::uint64_t n_vertices_ = 0;
    std::uint16_t generation_ = 1;
};

}  // namespace quelm
