#pragma once
// Seeded data and build options shared by the tests that build real indexes (index,
// search, backend, NN-descent), and exact comparisons of what they produce.
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/seeded_generator.hpp"
#include "core/worker_pool.hpp"
#include "graph/search_graph.hpp"
#include "index/build_config.hpp"

namespace quelm::test_support {

// Points around `clusters` centres uniform in [-5, 5) per coordinate, each coordinate
// within 0.5 of its centre, so that neighbourhoods are meaningful.
inline std::vector<float> clustered_data(std::uint64_t n, std::uint64_t dim, std::uint64_t clusters,
                                         std::uint64_t seed) {
    SeededGenerator g = seed_generator_from_u64(seed);
    auto unit = [&] { return static_cast<float>(g.next_u64() >> 40) * 0x1p-24f; };
    std::vector<float> centres(clusters * dim);
    for (auto& c : centres) c = unit() * 10.0f - 5.0f;
    std::vector<float> v(n * dim);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t c = g.uniform_index(clusters);
        for (std::uint64_t j = 0; j < dim; ++j) v[i * dim + j] = centres[c * dim + j] + (unit() - 0.5f);
    }
    return v;
}

// The options the constructor gives a build by default, for n x dim points (euclidean,
// four trees, one search tree, seed 42); tests override what they vary.
inline BuildConfig default_build_config(std::vector<float> data, std::uint64_t n, std::uint64_t dim,
                                        std::uint64_t k = 10) {
    BuildConfig c;
    c.data = std::move(data);
    c.n_points = n;
    c.dim = dim;
    c.n_neighbors = k;
    c.n_trees = 4;
    c.n_search_trees = 1;
    c.search_tree_leaf_budget = 1;
    c.seed = 42;
    c.delta = 0.001f;
    c.diversify_prob = 1.0f;
    c.pruning_degree_multiplier = 1.5f;
    c.metric = 0;
    return c;
}

// f() run on a fresh pool of `threads` workers.
template <class F>
auto in_pool(int threads, F&& f) {
    WorkerPool pool(threads);
    return pool.execute(std::forward<F>(f));
}

// Bit-for-bit equality (NaN payloads and signed zeros included).
inline bool same_floats(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

inline bool same_graph(const SearchGraph& a, const SearchGraph& b) {
    return a.n_vertices == b.n_vertices && a.row_offsets == b.row_offsets && a.neighbors == b.neighbors;
}

}  // namespace quelm::test_support
