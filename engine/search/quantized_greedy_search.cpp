/*
 * Best-first search of the pruned graph for one query, scored on int8 codes instead of float32
 * rows. A row's distance is the integer dot product of the query and row codes, scaled by the
 * query scale and the row's factor, then mapped to 1 - clamp(s, -1, 1). Seeds come from the int8
 * trees when they are given, otherwise from the float32 trees, and a random top-up follows. Only
 * then is the bound set and expand run. The workspace supplies the visited set, result heap and
 * candidate heap shared through Search, and must be reset before any of them is touched.
 */
#include "search/quantized_greedy_search.hpp"

#include <limits>

#include "core/internal_failure.hpp"
#include "distance/quantized.hpp"
#include "search/greedy_search.hpp"
#include "search/range_failures.hpp"
#include "search/result_order.hpp"

namespace quelm {

namespace {

// Rows ahead of the current neighbour whose first code is prefetched.
constexpr std::size_t CODE_PREFETCH_DISTANCE = 4;

// The int8 code rows and one factor per vertex. When dim is 0, n_rows is the maximum value, so
// every v passes the row check.
struct CodeRows {
    const std::int8_t* codes;
    std::uint64_t len;  // codes in the array
    std::uint64_t dim;
    std::uint64_t n_rows;  // whole rows in the array
    const float* factors;
    std::uint64_t n_factors;

    // The failure reports the end offset of the row. For example, with dim 8 and len 20, n_rows is
    // 2, so v = 2 reports 24 against 20.
    const std::int8_t* row(std::uint64_t v) const {
        if (v >= n_rows) fail_range_end((v + 1) * dim, len);
        return codes + v * dim;
    }

    // Checked separately, because the factor array's length is not tied to the number of code
    // rows.
    float factor(std::uint64_t v) const {
        check_index(v, n_factors);
        return factors[v];
    }
};

// bound holds 0.0f until it is set after seeding; seed never reads it.
struct Search {
    const std::int8_t* query_codes;
    float query_scale;
    CodeRows rows;
    VisitedSet& visited;
    ResultHeap& results;
    CandidateHeap& candidates;
    std::uint64_t width;
    float epsilon;
    float distance_floor;
    float bound;

    float distance(std::uint64_t v) const {
        return quantized_distance(query_codes, rows.row(v), rows.dim, query_scale, rows.factor(v));
    }

    // A seed or random pick: evaluated once, offered without a bound test.
    void seed(std::uint64_t v) {
        // The mark succeeds only the first time, so each vertex is scored at most once and no two
        // entries tie under neighbor_less.
        if (!visited.mark(v)) return;
        const float d = distance(v);
        const auto id = static_cast<std::uint32_t>(v);
        // The result of push_bounded is ignored: every fresh seed is queued as a candidate even
        // when it does not enter the results.
        results.push_bounded(d, id);
        candidates.push(Neighbor{d, id});
    }
};

template <class Tree, class Descend>
void seed_from_tree(Search& s, const Tree& tree, QueryWorkspace& workspace, Descend&& descend) {
    // descend runs search_leaves, which fills workspace.leaf_ranges; it must run before the ranges
    // are read. Negative leaf entries are skipped.
    descend(tree);
    const std::vector<std::int32_t>& leaves = tree.leaf_indices;
    for (const LeafRange& range : workspace.leaf_ranges()) {
        check_range(range.start, range.end, leaves.size());
        for (std::uint64_t i = range.start; i < range.end; ++i) {
            const std::int32_t v = leaves[i];
            if (v < 0) continue;
            s.seed(static_cast<std::uint64_t>(v));
        }
    }
}

// Hints that the code row and the factor of vertex v will be read soon: the whole row,
// one cache line at a time.
inline void prefetch_vertex(const CodeRows& rows, std::uint64_t v) {
    const std::uint64_t offset = v * rows.dim;
    // Nothing is prefetched past the end of the code array.
    if (offset >= rows.len) return;
    const char* first = reinterpret_cast<const char*>(rows.codes + offset);
    // Codes take one byte each, so the row spans dim bytes, stepped one 64-byte line at a time.
    for (std::size_t b = 0; b < rows.dim; b += 64) __builtin_prefetch(first + b, 0, 3);
    if (v < rows.n_factors) __builtin_prefetch(rows.factors + v, 0, 3);
}

// The neighbour list of the candidate now at the root, most likely the next expanded.
inline void prefetch_next_neighbors(const CandidateHeap& candidates, const SearchGraph& graph) {
    if (const Neighbor* next = candidates.peek(); next && next->id + std::size_t{1} < graph.row_offsets.size()) {
        const auto start = static_cast<std::uint32_t>(graph.row_offsets[next->id]);
        if (start < graph.neighbors.size()) __builtin_prefetch(graph.neighbors.data() + start, 0, 3);
    }
}

// Candidates pop nearest first. The loop stops at the first one at or above the bound once width
// results are held, because every later candidate is no nearer.
void expand(Search& s, const SearchGraph& graph) {
    const std::int32_t* neighbors = graph.neighbors.data();
    const std::uint64_t n_offsets = graph.row_offsets.size();
    Neighbor c;
    while (s.candidates.pop(c)) {
        if (s.results.size() >= s.width && c.distance >= s.bound) break;
        // Both c.id and c.id + 1 must index row_offsets. The failure names c.id if it is out of
        // range itself, otherwise c.id + 1.
        if (std::uint64_t{c.id} + 1 >= n_offsets)
            fail_index_out_of_bounds(n_offsets, c.id >= n_offsets ? c.id : std::uint64_t{c.id} + 1);
        const std::uint64_t start = static_cast<std::uint32_t>(graph.row_offsets[c.id]);
        const std::uint64_t end = static_cast<std::uint32_t>(graph.row_offsets[c.id + 1]);
        check_range(start, end, graph.neighbors.size());
        prefetch_next_neighbors(s.candidates, graph);
        // The first rows have no entry CODE_PREFETCH_DISTANCE before them.
        for (std::uint64_t j = start; j < end && j < start + CODE_PREFETCH_DISTANCE; ++j)
            if (neighbors[j] >= 0) prefetch_vertex(s.rows, static_cast<std::uint64_t>(neighbors[j]));
        for (std::uint64_t j = start; j < end; ++j) {
            // Prefetches the vertex four entries ahead of the one being scored.
            if (j + CODE_PREFETCH_DISTANCE < end) {
                const std::int32_t ahead = neighbors[j + CODE_PREFETCH_DISTANCE];
                if (ahead >= 0) prefetch_vertex(s.rows, static_cast<std::uint64_t>(ahead));
            }
            const std::int32_t v = neighbors[j];
            if (v < 0) continue;
            if (!s.visited.mark(static_cast<std::uint32_t>(v))) continue;
            const float d = s.distance(static_cast<std::uint32_t>(v));
            // A NaN distance fails this comparison, so a NaN neighbour is never admitted by
            // expansion.
            if (d < s.bound) {
                const bool inserted = s.results.push_bounded(d, static_cast<std::uint32_t>(v));
                s.candidates.push(Neighbor{d, static_cast<std::uint32_t>(v)});
                // The bound is recomputed only when the result set changed.
                if (inserted) s.bound = search_bound(s.results.worst(), s.distance_floor, s.epsilon);
            }
        }
    }
}

}  // namespace

float quantized_distance(const std::int8_t* query_codes, const std::int8_t* row, std::uint64_t dim,
                         float query_scale, float factor) {
    // Worked example: with dot 100, query_scale 0.01 and factor 0.5, s is 0.5 and the distance is
    // 0.5. With s = -2 the value is clamped to -1 and the distance is 2. The results therefore lie
    // in [0, 2] or are NaN.
    const std::int64_t dot = dot_i8(query_codes, dim, row, dim);
    const float scaled = static_cast<float>(dot) * query_scale;
    float s = scaled * factor;
    // 1 - clamp(s, -1, 1); a NaN passes both tests and stays NaN.
    if (-1.0f > s) s = -1.0f;
    // Any s above 1 gives distance 0 directly.
    if (s > 1.0f) return 0.0f;
    return 1.0f - s;
}

QuantizedSearchResult quantized_greedy_search(std::span<const float> query, std::span<const std::int8_t> query_codes,
                                              float query_scale, std::span<const std::int8_t> codes,
                                              std::span<const float> vector_factors, std::uint64_t dim,
                                              const SearchGraph& graph, const std::vector<FlatTree>& trees,
                                              std::uint64_t leaf_budget, std::uint64_t search_width, float epsilon,
                                              float distance_floor, SeededGenerator& generator,
                                              QueryWorkspace& workspace,
                                              const std::vector<Int8FlatTree>* quantized_trees,
                                              float tree_query_scale) {
    // The reset is sized by vertex count and search width, and must come before any mark or push.
    workspace.reset(graph.n_vertices, search_width);
    // Every distance reads dim codes of the query.
    check_eq(query_codes.size(), dim);

    Search s{query_codes.data(),
             query_scale,
             CodeRows{codes.data(), codes.size(), dim,
                      dim == 0 ? std::numeric_limits<std::uint64_t>::max() : codes.size() / dim,
                      vector_factors.data(), vector_factors.size()},
             workspace.visited(),
             workspace.results(),
             workspace.candidates(),
             search_width,
             epsilon,
             distance_floor,
             0.0f};

    // Tree seeds: the int8 trees replace the float32 ones when the index has them.
    if (quantized_trees != nullptr) {
        for (const Int8FlatTree& tree : *quantized_trees) {
            seed_from_tree(s, tree, workspace, [&](const Int8FlatTree& t) {
                // The int8 trees descend on the query codes using tree_query_scale; the float32
                // trees use the float query.
                t.search_leaves(query_codes.data(), tree_query_scale, generator, leaf_budget, workspace.tree_queue(),
                                workspace.leaf_ranges());
            });
        }
    } else {
        for (const FlatTree& tree : trees) {
            seed_from_tree(s, tree, workspace, [&](const FlatTree& t) {
                t.search_leaves(query.data(), generator, leaf_budget, workspace.tree_queue(),
                                workspace.leaf_ranges());
            });
        }
    }

    // Random top-up to search_width candidates; the number of draws is fixed here.
    const std::uint64_t seeded = s.candidates.size();
    // Draws are counted from the seeded total. A draw that hits an already visited vertex still
    // uses up its turn, so fewer than search_width candidates may result. An empty graph is an
    // internal failure.
    if (search_width > seeded) {
        const std::uint64_t n = graph.n_vertices;
        if (n == 0) internal_failure("cannot sample empty range");
        for (std::uint64_t draw = seeded; draw < search_width; ++draw) s.seed(generator.uniform_index(n));
    }

    s.bound = search_bound(s.results.worst(), distance_floor, epsilon);
    expand(s, graph);

    const auto entries = s.results.entries();
    // The heap's storage order is passed to sort_and_split_results rather than returned as it is.
    return sort_and_split_results(std::vector<Neighbor>(entries.begin(), entries.end()));
}

}  // namespace quelm
