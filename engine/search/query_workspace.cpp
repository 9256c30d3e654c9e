/*
 * Sizes and resets the per-query scratch. check_sizes checks every allocation size first, and both
 * the constructor and reset call it before anything is allocated or changed. A reset with the same
 * vertex count only bumps the visited generation. The same k keeps the result heap's storage, and
 * the candidate heap always keeps its capacity.
 */
#include "search/query_workspace.hpp"

#include <algorithm>

#include "core/checked_arithmetic.hpp"

namespace quelm {

namespace {

// For example, k = 5 gives max(20, 32) = 32 and k = 10 gives 40; checked_mul fails rather than
// wrapping on a huge k.
std::uint64_t candidate_capacity(std::uint64_t k) {
    return std::max(checked_mul(CANDIDATE_CAPACITY_FACTOR, k), MIN_CANDIDATE_CAPACITY);
}

}  // namespace

VisitedSet::VisitedSet(std::uint64_t n_vertices) : stamps_(n_vertices, 0), n_vertices_(n_vertices) {}

void VisitedSet::reset(std::uint64_t n_vertices) {
    if (n_vertices == n_vertices_) {
        ++generation_;
        // At generation 0 every never-touched zero stamp would read as visited, so all stamps are
        // zeroed and counting restarts at 1.
        if (generation_ == 0) {
            std::fill(stamps_.begin(), stamps_.end(), std::uint16_t{0});
            generation_ = 1;
        }
        return;
    }
    // Release first so the old and new stamps never coexist.
    std::vector<std::uint16_t>().swap(stamps_);
    n_vertices_ = 0;
    generation_ = 1;
    stamps_.assign(n_vertices, 0);
    n_vertices_ = n_vertices;
}

ResultHeap::ResultHeap(std::uint64_t k) : limit_(k) { entries_.reserve(k + 1); }

void ResultHeap::resize_for(std::uint64_t k) {
    std::vector<Neighbor>().swap(entries_);
    entries_.reserve(k + 1);
    limit_ = k;
}

void QueryWorkspace::check_sizes(std::uint64_t n_vertices, std::uint64_t k) {
    checked_bytes<std::uint16_t>(n_vertices);
    checked_bytes<Neighbor>(checked_add(k, 1));
    checked_bytes<Neighbor>(candidate_capacity(k));
}

QueryWorkspace::QueryWorkspace(std::uint64_t n_vertices, std::uint64_t k)
    : visited_((check_sizes(n_vertices, k), n_vertices)),
      results_(k),
      candidates_(candidate_capacity(k)),
      sized_k_(k) {
    tree_queue_.reserve(TREE_QUEUE_CAPACITY);
    leaf_ranges_.reserve(LEAF_RANGES_CAPACITY);
}

void QueryWorkspace::reset(std::uint64_t n_vertices, std::uint64_t k) {
    check_sizes(n_vertices, k);
    visited_.reset(n_vertices);
    if (k == sized_k_) {
        results_.clear();
    } else {
        results_.resize_for(k);
        sized_k_ = k;
    }
    candidates_.clear();
}

}  // namespace quelm
