#pragma once
// Definition of greedy_search, included only by the per-kernel instantiation units.
#include <cstdint>
#include <limits>

#include "core/internal_failure.hpp"
#include "search/greedy_search.hpp"
#include "search/range_failures.hpp"

namespace quelm {

// Rows ahead of the current neighbour whose first value is prefetched.
inline constexpr std::size_t PREFETCH_DISTANCE = 4;

namespace greedy_detail {

// The vectors of the searched rows, with the row bound checked once per vertex.
struct Rows {
    const float* data;
    std::uint64_t len;     // values in data
    std::uint64_t dim;
    std::uint64_t n_rows;  // whole rows in data

    const float* row(std::uint64_t v) const {
        if (v >= n_rows) fail_range_end((v + 1) * dim, len);
        return data + v * dim;
    }
};

// Adjacency reads are hidden in two steps: a vertex pushed as a candidate has its row
// offsets prefetched at once, and when a candidate is popped the neighbour list of the
// one now at the root (most likely the next to be expanded) is prefetched while the
// current row is scored.
inline void prefetch_offsets(const SearchGraph& graph, std::uint32_t v) {
    if (v + std::size_t{1} < graph.row_offsets.size()) __builtin_prefetch(graph.row_offsets.data() + v, 0, 3);
}

inline void prefetch_neighbor_list(const SearchGraph& graph, std::uint32_t v) {
    if (v + std::size_t{1} < graph.row_offsets.size()) {
        const auto start = static_cast<std::uint32_t>(graph.row_offsets[v]);
        if (start < graph.neighbors.size()) __builtin_prefetch(graph.neighbors.data() + start, 0, 3);
    }
}

// State of one search between its phases.
struct Search {
    const float* query;
    const SearchGraph& graph;
    Rows rows;
    VisitedSet& visited;
    ResultHeap& results;
    CandidateHeap& candidates;
    std::uint64_t k;
    float epsilon;
    float distance_floor;
    float bound;

    // A seed or random pick: evaluated once, offered without a bound test.
    template <class Kernel>
    void seed(std::uint64_t v) {
        if (!visited.mark(v)) return;
        accept(Kernel::distance(query, rows.row(v), rows.dim), static_cast<std::uint32_t>(v));
    }

    // A scored seed: offered to the results (the answer is not needed) and queued.
    void accept(float d, std::uint32_t id) {
        results.push_bounded(d, id);
        candidates.push(Neighbor{d, id});
        prefetch_offsets(graph, id);
    }

    // A neighbour reached by expansion, already marked and scored.
    void offer(float d, std::uint32_t v) {
        if (d < bound) {
            const bool inserted = results.push_bounded(d, v);
            candidates.push(Neighbor{d, v});
            // The new root is the next vertex to expand unless a nearer one comes:
            // start loading its neighbour list now.
            if (candidates.peek()->id == v)
                prefetch_neighbor_list(graph, v);
            else
                prefetch_offsets(graph, v);
            if (inserted) bound = search_bound(results.worst(), distance_floor, epsilon);
        }
    }
};

// The neighbour entries of vertex c: [start, end) of graph.neighbors.
inline void row_range(const SearchGraph& graph, std::uint32_t c, std::uint64_t& start, std::uint64_t& end) {
    const std::uint64_t n_offsets = graph.row_offsets.size();
    if (std::uint64_t{c} + 1 >= n_offsets) fail_index_out_of_bounds(n_offsets, c >= n_offsets ? c : c + 1);
    start = static_cast<std::uint32_t>(graph.row_offsets[c]);
    end = static_cast<std::uint32_t>(graph.row_offsets[c + 1]);
    check_range(start, end, graph.neighbors.size());
}

// Hints that the whole row of vertex v will be read soon.
inline void prefetch_vector(const Rows& rows, std::uint64_t v) {
    const std::uint64_t offset = v * rows.dim;
    if (offset >= rows.len) return;
    const char* first = reinterpret_cast<const char*>(rows.data + offset);
    const std::size_t bytes = rows.dim * sizeof(float);
    for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(first + b, 0, 3);
}

// Before entry j of a row: the row PREFETCH_DISTANCE entries ahead.
inline void prefetch_ahead(const std::int32_t* neighbors, std::uint64_t j, std::uint64_t end, const Rows& rows) {
    if (j + PREFETCH_DISTANCE < end) {
        const std::int32_t ahead = neighbors[j + PREFETCH_DISTANCE];
        if (ahead >= 0) prefetch_vector(rows, static_cast<std::uint64_t>(ahead));
    }
}

inline void prefetch_next_neighbors(const CandidateHeap& candidates, const SearchGraph& graph) {
    if (const Neighbor* next = candidates.peek(); next && next->id + std::size_t{1} < graph.row_offsets.size()) {
        const auto start = static_cast<std::uint32_t>(graph.row_offsets[next->id]);
        if (start < graph.neighbors.size()) __builtin_prefetch(graph.neighbors.data() + start, 0, 3);
    }
}

template <class Kernel, bool Batched>
void expand(Search& s, const SearchGraph& graph) {
    const std::int32_t* neighbors = graph.neighbors.data();
    const std::size_t n = s.rows.dim;
    Neighbor c;
    while (s.candidates.pop(c)) {
        if (s.results.size() >= s.k && c.distance >= s.bound) break;
        std::uint64_t start, end;
        row_range(graph, c.id, start, end);
        prefetch_next_neighbors(s.candidates, graph);
        // The first rows have no entry PREFETCH_DISTANCE before them.
        for (std::uint64_t j = start; j < end && j < start + PREFETCH_DISTANCE; ++j)
            if (neighbors[j] >= 0) prefetch_vector(s.rows, static_cast<std::uint64_t>(neighbors[j]));
        if constexpr (Batched) {
            std::uint32_t group[DISTANCE_BATCH_SIZE];
            const float* group_rows[DISTANCE_BATCH_SIZE];
            std::size_t filled = 0;
            for (std::uint64_t j = start; j < end; ++j) {
                prefetch_ahead(neighbors, j, end, s.rows);
                const std::int32_t v = neighbors[j];
                if (v < 0) continue;
                if (!s.visited.mark(static_cast<std::uint32_t>(v))) continue;
                group[filled] = static_cast<std::uint32_t>(v);
                group_rows[filled] = s.rows.row(static_cast<std::uint32_t>(v));
                if (++filled == DISTANCE_BATCH_SIZE) {
                    float d[DISTANCE_BATCH_SIZE];
                    Kernel::distance4(s.query, group_rows[0], group_rows[1], group_rows[2], group_rows[3], n, d);
                    for (std::size_t i = 0; i < DISTANCE_BATCH_SIZE; ++i) s.offer(d[i], group[i]);
                    filled = 0;
                }
            }
            for (std::size_t i = 0; i < filled; ++i) s.offer(Kernel::distance(s.query, group_rows[i], n), group[i]);
        } else {
            for (std::uint64_t j = start; j < end; ++j) {
                prefetch_ahead(neighbors, j, end, s.rows);
                const std::int32_t v = neighbors[j];
                if (v < 0) continue;
                if (!s.visited.mark(static_cast<std::uint32_t>(v))) continue;
                const float d = Kernel::distance(s.query, s.rows.row(static_cast<std::uint32_t>(v)), n);
                s.offer(d, static_cast<std::uint32_t>(v));
            }
        }
    }
}

}  // namespace greedy_detail

template <class Kernel>
std::vector<Neighbor> greedy_search(std::span<const float> query, std::span<const float> data, std::uint64_t dim,
                                    const SearchGraph& graph, const std::vector<FlatTree>& trees,
                                    std::uint64_t leaf_budget, std::uint64_t k, float epsilon, float distance_floor,
                                    SeededGenerator& generator, QueryWorkspace& workspace, DistanceBatching batching) {
    workspace.reset(graph.n_vertices, k);
    // Every distance reads dim values of the query.
    check_eq(query.size(), dim);

    greedy_detail::Search s{query.data(),
                            graph,
                            greedy_detail::Rows{data.data(), data.size(), dim,
                                                dim == 0 ? std::numeric_limits<std::uint64_t>::max() : data.size() / dim},
                            workspace.visited(),
                            workspace.results(),
                            workspace.candidates(),
                            k,
                            epsilon,
                            distance_floor,
                            0.0f};

    bool batched = false;
    if constexpr (Kernel::HAS_BATCH4) {
        batched = batching == DistanceBatching::Always ||
                  (batching == DistanceBatching::Automatic && dim >= DISTANCE_BATCH_MIN_DIM);
    }

    // Tree seeds, one tree after the other. A leaf holds many points, so the batched
    // instances score them four at a time too: the four-row form gives each row the
    // one-row value bit for bit, and marks do not depend on distances, so the seeds
    // enter the heaps exactly as one at a time.
    for (const FlatTree& tree : trees) {
        tree.search_leaves(query.data(), generator, leaf_budget, workspace.tree_queue(), workspace.leaf_ranges());
        const std::vector<std::int32_t>& leaves = tree.leaf_indices;
        std::uint32_t group[DISTANCE_BATCH_SIZE];
        const float* group_rows[DISTANCE_BATCH_SIZE];
        std::size_t filled = 0;
        for (const LeafRange& range : workspace.leaf_ranges()) {
            check_range(range.start, range.end, leaves.size());
            for (std::uint64_t i = range.start; i < range.end; ++i) {
                const std::int32_t v = leaves[i];
                if (v < 0) continue;
                if (!batched) {
                    s.template seed<Kernel>(static_cast<std::uint64_t>(v));
                    continue;
                }
                if constexpr (Kernel::HAS_BATCH4) {
                    if (!s.visited.mark(static_cast<std::uint64_t>(v))) continue;
                    group[filled] = static_cast<std::uint32_t>(v);
                    group_rows[filled] = s.rows.row(static_cast<std::uint64_t>(v));
                    if (++filled == DISTANCE_BATCH_SIZE) {
                        float d[DISTANCE_BATCH_SIZE];
                        Kernel::distance4(s.query, group_rows[0], group_rows[1], group_rows[2], group_rows[3], dim, d);
                        for (std::size_t j = 0; j < DISTANCE_BATCH_SIZE; ++j) s.accept(d[j], group[j]);
                        filled = 0;
                    }
                }
            }
        }
        for (std::size_t j = 0; j < filled; ++j) s.accept(Kernel::distance(s.query, group_rows[j], dim), group[j]);
    }

    // Random top-up to k candidates; the number of draws is fixed here.
    const std::uint64_t seeded = s.candidates.size();
    if (k > seeded) {
        const std::uint64_t n = graph.n_vertices;
        if (n == 0) internal_failure("cannot sample empty range");
        for (std::uint64_t draw = seeded; draw < k; ++draw) s.template seed<Kernel>(generator.uniform_index(n));
    }

    s.bound = search_bound(s.results.worst(), distance_floor, epsilon);
    if (batched) {
        if constexpr (Kernel::HAS_BATCH4) greedy_detail::expand<Kernel, true>(s, graph);
    } else {
        greedy_detail::expand<Kernel, false>(s, graph);
    }

    const auto entries = s.results.entries();
    return std::vector<Neighbor>(entries.begin(), entries.end());
}

#define QUELM_INSTANTIATE_GREEDY_SEARCH(KERNEL)                                                                   \
    template std::vector<Neighbor> greedy_search<KERNEL>(                                                         \
        std::span<const float>, std::span<const float>, std::uint64_t, const SearchGraph&,                        \
        const std::vector<FlatTree>&, std::uint64_t, std::uint64_t, float, float, SeededGenerator&, QueryWorkspace&, \
        DistanceBatching);

}  // namespace quelm
