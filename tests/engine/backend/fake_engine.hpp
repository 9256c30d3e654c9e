#pragma once
// A stand-in for the engine calls of MetricIndex: answers that are easy to predict,
// counters, and failures on demand, so that the backend's locking can be tested
// without building a real index.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "backend/metric_index.hpp"
#include "core/internal_failure.hpp"
#include "core/worker_pool.hpp"
#include "index/index.hpp"
#include "search/query_result.hpp"

namespace quelm::testing {

struct FakeControl {
    std::atomic<int> preparations{0};
    std::atomic<bool> fail_prepare{false};
    std::atomic<bool> fail_exports{false};
    std::atomic<int> workspaces{0};
    std::atomic<std::uint64_t> last_workspace_k{0};
    // Searches that found their workspace already in use by another search.
    std::atomic<int> shared_workspace_uses{0};
};

inline FakeControl& fake_control() {
    static FakeControl control;
    return control;
}

inline void reset_fake_control() {
    fake_control().preparations = 0;
    fake_control().fail_prepare = false;
    fake_control().fail_exports = false;
    fake_control().workspaces = 0;
    fake_control().shared_workspace_uses = 0;
}

struct FakeWorkspace {
    FakeWorkspace(std::uint64_t n_points, std::uint64_t k) : n_points(n_points), k(k) {
        ++fake_control().workspaces;
        fake_control().last_workspace_k = k;
    }
    std::uint64_t n_points;
    std::uint64_t k;
    // Searches running in this workspace right now (shared by the moved-from object,
    // which is never searched in).
    std::shared_ptr<std::atomic<int>> users = std::make_shared<std::atomic<int>>(0);
};

// A query whose first value is NaN fails inside the search.
struct FakeEngine {
    using Workspace = FakeWorkspace;

    static Workspace make_workspace(std::uint64_t n_points, std::uint64_t k) { return Workspace(n_points, k); }

    static void prepare(Index& index) {
        if (index.prepared) return;
        // A parallel loop, like the real preparation, run while the index lock is held.
        std::atomic<std::uint64_t> sum{0};
        parallel_for_each_index(64, [&](std::size_t i) {
            volatile std::uint64_t spin = 0;
            for (int j = 0; j < 20000; ++j) spin = spin + j;
            sum += i;
        });
        if (fake_control().fail_prepare) fail_assertion("old_idx < self.n_points");
        ++fake_control().preparations;
        index.distance_floor = 0.25f;
        index.build_stats.search_graph_seconds = 1.0;
        index.build_stats.total_seconds += 1.0;
        index.prepared = true;
    }

    // ids: (first query value + seed + row + j) mod n_points; distances: j + 0.5.
    static QueryResult query_one_point(const Index& index, std::span<const float> query, std::uint64_t row,
                                       std::uint64_t k, float epsilon, Workspace& workspace) {
        if (!index.prepared) internal_failure("fake search of an unprepared index");
        if (std::isnan(query[0])) internal_failure("fake search failure");
        if (workspace.users->fetch_add(1) != 0) ++fake_control().shared_workspace_uses;
        // Some work, so that concurrent calls overlap.
        volatile std::uint64_t spin = 0;
        for (int i = 0; i < 20000; ++i) spin = spin + i;
        workspace.users->fetch_sub(1);
        QueryResult result;
        for (std::uint64_t j = 0; j < k; ++j) {
            const auto base = static_cast<std::uint64_t>(query[0]) + index.seed + row + j;
            result.ids.push_back(static_cast<std::int32_t>(base % index.n_points));
            result.distances.push_back(static_cast<float>(j) + 0.5f + epsilon);
        }
        return result;
    }

    static QueryResult batch_query_row(std::span<const float> queries, const Index& index, std::uint64_t k,
                                       float epsilon, std::uint64_t row, Workspace& workspace) {
        return query_one_point(index, batch_row(queries, index.dim, row), row, k, epsilon, workspace);
    }

    static std::vector<std::int32_t> query_one_indices(const Index& index, std::span<const float> query,
                                                       std::uint64_t k, float epsilon, Workspace& workspace) {
        return query_one_point(index, query, 0, k, epsilon, workspace).ids;
    }

    static SearchGraph export_search_graph(const Index& index) {
        if (fake_control().fail_exports) fail_index_out_of_bounds(index.n_points, index.n_points);
        SearchGraph graph;
        graph.row_offsets.assign(index.n_points + 1, 0);
        graph.n_vertices = index.n_points;
        return graph;
    }

    static std::optional<FlatTree> export_search_tree(const Index& index) {
        if (fake_control().fail_exports) fail_index_out_of_bounds(index.n_points, index.n_points);
        if (index.search_trees.empty()) return std::nullopt;
        FlatTree tree;
        tree.leaf_indices = {1, 0};
        return tree;
    }
};

// An unprepared index of n points in `dim` dimensions with a two-wide k-NN graph.
inline Index fake_index(std::uint64_t n_points, std::uint64_t dim = 2) {
    Index index;
    index.n_points = n_points;
    index.dim = dim;
    index.n_neighbors = 2;
    index.seed = 42;
    index.data.assign(n_points * dim, 1.0f);
    for (std::uint64_t i = 0; i < n_points; ++i) {
        index.neighbor_indices.push_back(static_cast<std::int32_t>(i));
        index.neighbor_indices.push_back(-1);
        index.neighbor_distances.push_back(0.0f);
        index.neighbor_distances.push_back(std::numeric_limits<float>::infinity());
    }
    index.layout_order.resize(n_points);
    for (std::uint64_t i = 0; i < n_points; ++i) index.layout_order[i] = i;
    index.build_stats.total_seconds = 2.0;
    return index;
}

using FakeMetricIndex = MetricIndex<SqeuclideanKernel, FakeEngine>;

}  // namespace quelm::testing
