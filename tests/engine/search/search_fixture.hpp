/*
 * Builds small indexes for the search tests and a plain reference version of the greedy search.
 * Seeded generators make data and random or exact k-NN adjacency lists; make_graph turns these
 * into CSR graphs, and make_index wraps them with an identity layout. One- and two-leaf trees give
 * hand-made seeds. brute_force_recall scores query_one_point against a partial sort of exact
 * distances. model_search replays the search with a flag vector and an ordered candidate set,
 * taking tree seeds and then random seeds from one generator, in that order.
 */
#pragma once
// Hand-made indexes for the search tests: data, a CSR graph from adjacency lists, small
// search trees, and a plain model of the greedy search to compare against.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "graph/search_graph.hpp"
#include "index/index.hpp"
#include "search/neighbor.hpp"
#include "search/query_one_point.hpp"
#include "search/result_heap.hpp"
#include "test_support/graph_rows.hpp"
#include "tree/flat_tree.hpp"

namespace quelm::test {

using Adjacency = std::vector<std::vector<std::int32_t>>;

enum class DataKind { Gaussian, Positive, Binary, Unit };

// Scales every row of `dim` values to unit length (the norm summed in float).
inline void normalise_rows(std::vector<float>& v, std::size_t dim) {
    // With dim 0 the loop bound v.size() / dim would divide by zero.
    if (dim == 0) return;
    for (std::size_t i = 0; i < v.size() / dim; ++i) {
        float s = 0;
        for (std::size_t j = 0; j < dim; ++j) s += v[i * dim + j] * v[i * dim + j];
        // s is complete before this loop, so every value in the row is divided by the same norm.
        for (std::size_t j = 0; j < dim; ++j) v[i * dim + j] /= std::sqrt(s);
    }
}

inline std::vector<float> make_data(std::size_t n, std::size_t dim, std::uint32_t seed, DataKind kind) {
    // Values come in row-major order from one mt19937 stream, so a seed and kind always give the
    // same data, and the first rows of a longer draw match a shorter one.
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    // Positive values lie in [0.05, 1), away from zero.
    std::uniform_real_distribution<float> uniform(0.05f, 1.0f);
    std::vector<float> data(n * dim);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < dim; ++j) {
            float& x = data[i * dim + j];
            switch (kind) {
                case DataKind::Gaussian:
                case DataKind::Unit:
                    x = normal(rng);
                    break;
                case DataKind::Positive:
                    x = uniform(rng);
                    break;
                case DataKind::Binary:
                    // About one value in three is 1.
                    x = (rng() % 3 == 0) ? 1.0f : 0.0f;
                    break;
            }
        }
    }
    // Unit draws the same normal values as Gaussian, then scales each row to length 1.
    if (kind == DataKind::Unit) normalise_rows(data, dim);
    return data;
}

// Gaussian blobs around `clusters` random centres.
inline std::vector<float> make_clustered(std::size_t n, std::size_t dim, std::size_t clusters, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> centres(clusters * dim);
    for (float& c : centres) c = 4.0f * normal(rng);
    std::vector<float> data(n * dim);
    for (std::size_t i = 0; i < n; ++i) {
        // Each point adds unit-variance noise to a centre picked by rng() % clusters; the centres
        // themselves have standard deviation 4.
        const std::size_t c = rng() % clusters;
        for (std::size_t j = 0; j < dim; ++j) data[i * dim + j] = centres[c * dim + j] + normal(rng);
    }
    return data;
}

inline SearchGraph make_graph(const Adjacency& adjacency) { return test_support::graph_of_rows(adjacency); }

inline Adjacency random_adjacency(std::size_t n, std::size_t max_degree, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Adjacency adj(n);
    for (auto& row : adj) {
        // Each row gets 0 to max_degree targets drawn uniformly over all n vertices, so
        // self-links, repeated ids and empty rows can occur.
        const std::size_t degree = max_degree == 0 ? 0 : rng() % (max_degree + 1);
        for (std::size_t j = 0; j < degree; ++j) row.push_back(static_cast<std::int32_t>(rng() % n));
    }
    return adj;
}

// The n_neighbors nearest of every point under Kernel (self excluded), made symmetric;
// rows ascend by id.
template <class Kernel>
Adjacency knn_adjacency(const std::vector<float>& data, std::size_t n, std::size_t dim, std::size_t n_neighbors) {
    std::vector<std::set<std::int32_t>> sets(n);
    std::vector<std::pair<float, std::int32_t>> row(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j)
            row[j] = {j == i ? std::numeric_limits<float>::infinity()
                             : Kernel::distance(&data[i * dim], &data[j * dim], dim),
                      static_cast<std::int32_t>(j)};
        // Capped at n - 1: with 5 points and n_neighbors = 8, every other point is taken.
        const std::size_t m = std::min(n_neighbors, n - 1);
        // Pairs compare by distance, then by id, so among equal distances the lower id is chosen.
        std::partial_sort(row.begin(), row.begin() + m, row.end());
        for (std::size_t t = 0; t < m; ++t) {
            sets[i].insert(row[t].second);
            // Both directions are inserted, so a row can grow longer than n_neighbors; std::set
            // drops duplicates and keeps the ids ascending.
            sets[row[t].second].insert(static_cast<std::int32_t>(i));
        }
    }
    Adjacency adj(n);
    for (std::size_t i = 0; i < n; ++i) adj[i].assign(sets[i].begin(), sets[i].end());
    return adj;
}

// A root split by `normal` (offset 0) into two leaves: [0, split) and [split, size).
inline FlatTree two_leaf_tree(const std::vector<float>& normal, std::vector<std::int32_t> leaves, std::int32_t split) {
    FlatTree t;
    t.dim = normal.size();
    t.node_count = 3;
    // Only the root's hyperplane is set; the leaves' rows stay zero, as do all the offsets.
    t.hyperplanes.assign(3 * t.dim, 0.0f);
    std::copy(normal.begin(), normal.end(), t.hyperplanes.begin());
    t.offsets.assign(3, 0.0f);
    const auto size = static_cast<std::int32_t>(leaves.size());
    // Node 0 is the root, with children 1 and 2; a leaf stores its span of leaf_indices as a
    // negated start and end, so node 1 covers [0, split) and node 2 covers [split, size).
    t.children = {{1, 2}, {0, -split}, {-split, -size}};
    t.leaf_indices = std::move(leaves);
    return t;
}

// One leaf holding `leaves`.
inline FlatTree one_leaf_tree(std::size_t dim, std::vector<std::int32_t> leaves) {
    FlatTree t;
    t.dim = dim;
    t.node_count = 1;
    t.hyperplanes.assign(dim, 0.0f);
    t.offsets.assign(1, 0.0f);
    // The same encoding: {0, -size} makes the single node a leaf over every entry.
    t.children = {{0, -static_cast<std::int32_t>(leaves.size())}};
    t.leaf_indices = std::move(leaves);
    return t;
}

// An index over `data` with the given graph, identity layout unless `layout` is given.
inline Index make_index(std::vector<float> data, std::size_t dim, const Adjacency& adjacency,
                        std::vector<FlatTree> trees = {}, std::uint64_t leaf_budget = 1, std::uint64_t seed = 42,
                        float distance_floor = 0.0f, DistanceCorrection correction = DistanceCorrection::None) {
    Index index;
    // With dim 0 the point count comes from the adjacency, which avoids dividing by zero.
    index.n_points = dim == 0 ? adjacency.size() : data.size() / dim;
    index.dim = dim;
    index.data = std::move(data);
    index.search_graph = make_graph(adjacency);
    index.search_trees = std::move(trees);
    index.layout_order.resize(index.n_points);
    // layout_order[p] = p, so reported ids are row numbers of data.
    std::iota(index.layout_order.begin(), index.layout_order.end(), std::uint64_t{0});
    index.search_tree_leaf_budget = leaf_budget;
    index.seed = seed;
    index.distance_floor = distance_floor;
    index.distance_correction = correction;
    index.prepared = true;
    return index;
}

// Recall@k of query_one_point at `epsilon` (query q seeded by its number) against the
// exact k nearest rows of `data` under Kernel.
template <class Kernel>
double brute_force_recall(const Index& index, const std::vector<float>& data, const std::vector<float>& queries,
                          std::size_t dim, std::size_t k, float epsilon) {
    const std::size_t n = data.size() / dim, n_queries = queries.size() / dim;
    QueryWorkspace ws(n, k);
    std::size_t hits = 0;
    for (std::size_t q = 0; q < n_queries; ++q) {
        const float* x = &queries[q * dim];
        std::vector<std::pair<float, std::int32_t>> exact(n);
        for (std::size_t i = 0; i < n; ++i)
            exact[i] = {Kernel::distance(x, &data[i * dim], dim), static_cast<std::int32_t>(i)};
        // Exact distances to every row, each paired with its id; the partial sort needs k ≤ n.
        std::partial_sort(exact.begin(), exact.begin() + k, exact.end());
        // The query number q is passed as the row number that seeds the search.
        const QueryResult r = query_one_point<Kernel>(index, {x, dim}, q, k, epsilon, ws);
        // Each of the k exact ids adds one hit for each time it appears in the result, and the
        // total is divided by n_queries·k.
        for (std::size_t i = 0; i < k; ++i) hits += std::count(r.ids.begin(), r.ids.end(), exact[i].second);
    }
    return static_cast<double>(hits) / (n_queries * k);
}

// The greedy search written plainly: a vector of flags, an ordered set of candidates.
template <class Kernel>
std::vector<Neighbor> model_search(const std::vector<float>& query, const std::vector<float>& data, std::size_t dim,
                                   const Adjacency& adj, const std::vector<FlatTree>& trees,
                                   std::uint64_t leaf_budget, std::uint64_t k, float epsilon, float floor,
                                   SeededGenerator& gen) {
    const std::size_t n = adj.size();
    // Marks every vertex whose distance has been computed, so none is measured twice.
    std::vector<bool> seen(n, false);
    ResultHeap results(k);
    // Ordered by neighbor_less, so begin() is always the closest candidate not yet expanded.
    std::set<Neighbor, decltype(&neighbor_less)> candidates(&neighbor_less);
    auto dist = [&](std::size_t v) { return Kernel::distance(query.data(), &data[v * dim], dim); };
    auto seed = [&](std::size_t v) {
        // at() throws std::out_of_range for a seed id at or past n instead of reading past the
        // flags.
        if (seen.at(v)) return;
        seen[v] = true;
        const float d = dist(v);
        results.push_bounded(d, static_cast<std::uint32_t>(v));
        candidates.insert(Neighbor{d, static_cast<std::uint32_t>(v)});
    };
    std::vector<TreeQueueEntry> queue;
    std::vector<LeafRange> ranges;
    for (const FlatTree& t : trees) {
        t.search_leaves(query.data(), gen, leaf_budget, queue, ranges);
        for (const LeafRange& r : ranges)
            for (std::uint64_t i = r.start; i < r.end; ++i)
                if (t.leaf_indices[i] >= 0) seed(static_cast<std::size_t>(t.leaf_indices[i]));
    }
    const std::uint64_t m = candidates.size();
    // m counts the distinct tree seeds; the top-up makes exactly k - m draws, and a drawn vertex
    // already seen is skipped, not redrawn, so fewer than k seeds can result.
    for (std::uint64_t i = m; i < k; ++i) seed(gen.uniform_index(n));
    // volatile forces each step to be rounded to float in the order w - floor, × epsilon, + w, so
    // the compiler can neither fuse nor reorder them. For example, worst 2, floor 0 and epsilon
    // 0.1 give 2 + 0.2 = 2.2. An infinite floor makes the spread -inf and, for a positive epsilon,
    // the bound -inf, so no neighbour passes and only the seeds remain.
    volatile float worst = results.worst();
    auto bound_of = [&](float w) {
        volatile float spread = w - floor;
        volatile float margin = spread * epsilon;
        return margin + w;
    };
    float bound = bound_of(worst);
    while (!candidates.empty()) {
        const Neighbor c = *candidates.begin();
        candidates.erase(candidates.begin());
        // The walk stops once results are full and the closest candidate cannot beat the bound;
        // until results hold k entries it goes on.
        if (results.size() >= k && c.distance >= bound) break;
        for (std::int32_t v : adj[c.id]) {
            if (v < 0 || seen[v]) continue;
            // Marked seen even when rejected, so a rejected vertex is never measured again.
            seen[v] = true;
            const float d = dist(v);
            if (d < bound) {
                const bool inserted = results.push_bounded(d, static_cast<std::uint32_t>(v));
                // The vertex becomes a candidate whenever it beat the bound, even if the full heap
                // turned it away.
                candidates.insert(Neighbor{d, static_cast<std::uint32_t>(v)});
                // The bound moves only when the heap has changed.
                if (inserted) bound = bound_of(results.worst());
            }
        }
    }
    // Entries come back in whatever order the heap's entries() holds them.
    return {results.entries().begin(), results.entries().end()};
}

}  // namespace quelm::test
