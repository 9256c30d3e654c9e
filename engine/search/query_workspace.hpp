#pragma once
// Reusable scratch of one query at a time: visited stamps, the bounded result heap, the
// candidate heap and the tree-descent lists. It refers to no index: every search passes
// the graph size and k, and reset() resizes what changed.
//
// Use by a search (the float32 greedy search and the int8 search alike):
//   workspace.reset(graph.n_vertices, k);      // first, before anything else
//   workspace.visited().mark(v)                // true the first time v is seen
//   workspace.results().push_bounded(d, v)     // the k best so far; worst() is the root
//   workspace.candidates().push({d, v}) / pop(entry)
//   tree.search_leaves(..., workspace.tree_queue(), workspace.leaf_ranges())
//   the answer: a copy of workspace.results().entries() (storage order)
// Steady state (same vertex count, same k) allocates nothing; the candidate heap may
// grow beyond its first capacity and keeps what it grew to.
#include <cstdint>
#include <vector>

#include "search/candidate_heap.hpp"
#include "search/result_heap.hpp"
#include "search/visited_set.hpp"
#include "tree/leaf_range.hpp"
#include "tree/tree_descent.hpp"

namespace quelm {

// Candidate heap capacity: max(CANDIDATE_CAPACITY_FACTOR * k, MIN_CANDIDATE_CAPACITY).
inline constexpr std::uint64_t CANDIDATE_CAPACITY_FACTOR = 4;
inline constexpr std::uint64_t MIN_CANDIDATE_CAPACITY = 32;
inline constexpr std::size_t TREE_QUEUE_CAPACITY = 32;
inline constexpr std::size_t LEAF_RANGES_CAPACITY = 8;

class QueryWorkspace {
public:
    // Stamps for n_vertices vertices, heaps sized for k; "capacity overflow" when a
    // size does not fit.
    QueryWorkspace(std::uint64_t n_vertices, std::uint64_t k);
    QueryWorkspace(QueryWorkspace&&) noexcept = default;
    QueryWorkspace& operator=(QueryWorkspace&&) noexcept = default;
    QueryWorkspace(const QueryWorkspace&) = delete;
    QueryWorkspace& operator=(const QueryWorkspace&) = delete;

    // Fails with "capacity overflow" when the stamps (2 x n_vertices bytes), the result
    // heap (8 x (k + 1) bytes) or the candidate heap (8 x max(4k, 32) bytes) would reach
    // 2^63 bytes. Run before anything is allocated.
    static void check_sizes(std::uint64_t n_vertices, std::uint64_t k);

    // Prepares one search over n_vertices vertices with answer size k: a new visited
    // generation (stamps reallocated when the count changed), the result heap emptied
    // (reallocated for a new k), the candidate heap emptied (capacity kept). The tree
    // lists are left alone: the tree descent empties them itself. Sizes are checked
    // before anything changes, so a failing reset leaves the workspace usable.
    void reset(std::uint64_t n_vertices, std::uint64_t k);

    VisitedSet& visited() { return visited_; }
    ResultHeap& results() { return results_; }
    CandidateHeap& candidates() { return candidates_; }
    std::vector<TreeQueueEntry>& tree_queue() { return tree_queue_; }
    std::vector<LeafRange>& leaf_ranges() { return leaf_ranges_; }
    const VisitedSet& visited() const { return visited_; }
    const ResultHeap& results() const { return results_; }
    const CandidateHeap& candidates() const { return candidates_; }
    // The k the result heap is sized for.
    std::uint64_t sized_k() const { return sized_k_; }

private:
    VisitedSet visited_;
    ResultHeap results_;
    CandidateHeap candidates_;
    std::vector<TreeQueueEntry> tree_queue_;
    std::vector<LeafRange> leaf_ranges_;
    std::uint64_t sized_k_ = 0;
};

}  // namespace quelm
