#pragma once
// Small seeded fixtures shared by the NN-descent tests.
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "heap/neighbor_heap.hpp"
#include "nndescent/build_knn_graph.hpp"
#include "core/seeded_generator.hpp"
#include "tree/forest_leaves.hpp"
#include "tree/tree_builder.hpp"

namespace quelm::testing_support {

// A driver configuration with k candidates per round and the deepest trees allowed.
inline NNDescentConfig config_for(std::uint64_t k, std::uint64_t n_trees = 4, std::uint64_t leaf_size = 60,
                                  std::uint64_t n_iters = 10, float delta = 0.001f) {
    NNDescentConfig c;
    c.n_neighbors = k;
    c.n_trees = n_trees;
    c.leaf_size = leaf_size;
    c.max_candidates = k;
    c.n_iters = n_iters;
    c.max_depth = MAX_TREE_DEPTH;
    c.delta = delta;
    return c;
}

// n x dim values uniform in [-1, 1), seeded.
inline std::vector<float> random_data(std::uint64_t n, std::uint64_t dim, std::uint64_t seed) {
    SeededGenerator g = seed_generator_from_u64(seed);
    std::vector<float> v(n * dim);
    for (auto& x : v) x = static_cast<float>(g.next_u64() >> 40) * 0x1p-23f - 1.0f;
    return v;
}

// `trees` random partitions of 0..n-1 into leaves of 1..max_leaf ids each.
inline ForestLeaves random_leaves(std::uint64_t n, std::uint64_t trees, std::uint64_t max_leaf, std::uint64_t seed) {
    SeededGenerator g = seed_generator_from_u64(seed);
    ForestLeaves leaves;
    for (std::uint64_t t = 0; t < trees; ++t) {
        std::vector<std::int32_t> perm(n);
        std::iota(perm.begin(), perm.end(), 0);
        for (std::uint64_t i = n; i > 1; --i) std::swap(perm[i - 1], perm[g.uniform_index(i)]);
        std::uint64_t pos = 0;
        while (pos < n) {
            const std::uint64_t len = std::min<std::uint64_t>(1 + g.uniform_index(max_leaf), n - pos);
            leaves.emplace_back(perm.begin() + pos, perm.begin() + pos + len);
            pos += len;
        }
    }
    return leaves;
}

// Byte-for-byte equality of the three heap arrays.
inline bool same_heap(const NeighborHeap& a, const NeighborHeap& b) {
    return a.n_points == b.n_points && a.n_neighbors == b.n_neighbors && a.indices == b.indices &&
           a.flags == b.flags && a.distances.size() == b.distances.size() &&
           std::memcmp(a.distances.data(), b.distances.data(), a.distances.size() * sizeof(float)) == 0;
}

// A kernel with only the single-pair form of K, to compare grouped against single scoring.
template <class K>
struct SinglesOnly {
    static constexpr bool HAS_BATCH4 = false;
    static float distance(const float* x, const float* y, std::size_t n) { return K::distance(x, y, n); }
};

}  // namespace quelm::testing_support
