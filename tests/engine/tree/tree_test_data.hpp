#pragma once
// Small data sets and comparisons shared by the tree tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/seeded_generator.hpp"
#include "tree/flat_tree.hpp"

namespace quelm::tree_test {

struct DataSet {
    std::string name;
    std::vector<float> values;  // n x dim
    std::uint64_t n = 0;
    std::uint64_t dim = 0;
};

// Values in [-1, 1), reproducible from `seed`.
inline std::vector<float> random_values(std::uint64_t count, std::uint64_t seed) {
    SeededGenerator g = seed_generator_from_u64(seed);
    std::vector<float> v(count);
    for (float& x : v) x = g.unit_priority() * 2.0f - 1.0f;
    return v;
}

inline DataSet random_set(std::string name, std::uint64_t n, std::uint64_t dim, std::uint64_t seed) {
    return DataSet{std::move(name), random_values(n * dim, seed), n, dim};
}

// Sets of dim <= 7, where both dot product forms sum in the same order.
inline std::vector<DataSet> small_data_sets() {
    std::vector<DataSet> sets;
    sets.push_back(random_set("random_d3", 60, 3, 1));
    sets.push_back(random_set("random_d7", 45, 7, 2));
    sets.push_back(random_set("random_d1", 30, 1, 3));
    {
        // Few distinct rows, each repeated: many identical picked pairs.
        DataSet d = random_set("duplicates_d2", 40, 2, 4);
        for (std::uint64_t i = 0; i < d.n; ++i) {
            const std::uint64_t src = i % 3;
            d.values[i * 2] = d.values[src * 2];
            d.values[i * 2 + 1] = d.values[src * 2 + 1];
        }
        sets.push_back(std::move(d));
    }
    sets.push_back(DataSet{"all_equal_d4", std::vector<float>(25 * 4, 0.5f), 25, 4});
    sets.push_back(DataSet{"all_zero_d3", std::vector<float>(20 * 3, 0.0f), 20, 3});
    sets.push_back(DataSet{"dim0", {}, 17, 0});
    {
        // Small integers: exact ties at margin 0.
        DataSet d{"integers_d2", {}, 36, 2};
        for (std::uint64_t i = 0; i < d.n; ++i) {
            d.values.push_back(static_cast<float>(i % 3));
            d.values.push_back(static_cast<float>((i / 3) % 4));
        }
        sets.push_back(std::move(d));
    }
    {
        DataSet d = random_set("nan_inf_d3", 50, 3, 5);
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const float inf = std::numeric_limits<float>::infinity();
        d.values[3 * 3 + 1] = nan;
        d.values[7 * 3 + 0] = inf;
        d.values[11 * 3 + 2] = -inf;
        d.values[20 * 3 + 0] = nan;
        d.values[20 * 3 + 1] = nan;
        d.values[20 * 3 + 2] = nan;
        d.values[33 * 3 + 1] = 3e38f;  // overflows the squared norm
        sets.push_back(std::move(d));
    }
    {
        DataSet d{"all_nan_d2", std::vector<float>(9 * 2, std::numeric_limits<float>::quiet_NaN()), 9, 2};
        sets.push_back(std::move(d));
    }
    sets.push_back(DataSet{"empty_d3", {}, 0, 3});
    sets.push_back(random_set("single_d2", 1, 2, 6));
    return sets;
}

// Every field of the two trees is equal.
inline void expect_same_tree(const FlatTree& a, const FlatTree& b) {
    EXPECT_EQ(a.hyperplanes, b.hyperplanes);
    EXPECT_EQ(a.offsets, b.offsets);
    EXPECT_EQ(a.children, b.children);
    EXPECT_EQ(a.leaf_indices, b.leaf_indices);
    EXPECT_EQ(a.dim, b.dim);
    EXPECT_EQ(a.node_count, b.node_count);
}

}  // namespace quelm::tree_test
