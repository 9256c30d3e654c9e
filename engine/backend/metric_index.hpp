#pragma once
// The per-kernel float32 backend: an Index behind its index lock, prepared lazily, and
// the workspace of single queries behind its own mutex.
//
// Locks. The index lock is a reader-writer lock: preparation writes the Index under an
// exclusive hold, everything else reads it under a shared hold. Every query and export
// first runs the lazy-prepare step (an exclusive hold on every call, released), then
// takes the lock shared for its own work; no operation asks for the index lock while
// it holds it. Single queries take the query workspace mutex inside their shared hold.
// A failure that unwinds through the exclusive hold of preparation poisons the index
// lock, one that unwinds through the workspace mutex poisons that mutex; a failure
// under a shared hold poisons nothing.
//
// Pools. Parallel loops that run while this thread holds the index lock (preparation,
// the parallel batch) are isolated: a thread waiting inside such a loop must not pick
// up an unrelated task of its pool, which could be another operation on this same
// object that would then wait for the lock this thread already holds.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "backend/csr_export_limit.hpp"
#include "backend/index_backend.hpp"
#include "backend/query_size_check.hpp"
#include "core/checked_arithmetic.hpp"
#include "core/internal_failure.hpp"
#include "core/per_thread_scratch.hpp"
#include "core/poisonable_lock.hpp"
#include "core/worker_pool.hpp"
#include "distance/distance_kernels.hpp"
#include "index/index.hpp"
#include "core/seeded_generator.hpp"
#include "search/greedy_search.hpp"
#include "search/query_one_point.hpp"
#include "search/result_order.hpp"
#include "search/query_result.hpp"
#include "search/query_workspace.hpp"

namespace quelm {

// Batches of this many rows or more run in parallel, each pool thread with one workspace
// for all the rows it runs; smaller ones run on the calling thread with one workspace.
inline constexpr std::uint64_t PARALLEL_QUERY_MIN_BATCH = 5;

// The answer when nothing was found: k entries of (-1, +inf).
QueryResult unfound_query_result(std::uint64_t k);

// Row `row` of a flat batch of rows of `dim` values, with the slice-range failure of an
// array that is too short.
std::span<const float> batch_row(std::span<const float> queries, std::uint64_t dim, std::uint64_t row);

// The engine calls a MetricIndex makes for its kernel. Tests substitute their own to
// inject failures or to count calls.
template <class Kernel>
struct MetricIndexEngine {
    using Workspace = QueryWorkspace;

    static Workspace make_workspace(std::uint64_t n_points, std::uint64_t k) { return Workspace(n_points, k); }

    static void prepare(Index& index) { index.template prepare<Kernel>(); }

    static QueryResult query_one_point(const Index& index, std::span<const float> query, std::uint64_t row,
                                       std::uint64_t k, float epsilon, Workspace& workspace) {
        return quelm::query_one_point<Kernel>(index, query, row, k, epsilon, workspace);
    }

    static QueryResult batch_query_row(std::span<const float> queries, const Index& index, std::uint64_t k,
                                       float epsilon, std::uint64_t row, Workspace& workspace) {
        return quelm::batch_query_row<Kernel>(queries, index, k, epsilon, row, workspace);
    }

    // The ids that query_one_point would answer for row 0 (the generator seeded with
    // the index's seed itself), without building distances or correcting them.
    static std::vector<std::int32_t> query_one_indices(const Index& index, std::span<const float> query,
                                                       std::uint64_t k, float epsilon, Workspace& workspace) {
        QueryWorkspace::check_sizes(index.search_graph.n_vertices, k);
        if (index.n_points == 0) return std::vector<std::int32_t>(k, -1);
        SeededGenerator generator = seed_generator_from_u64(index.seed);
        std::vector<std::uint32_t> found = sort_result_ids(greedy_search<Kernel>(
            query, index.data, index.dim, index.search_graph, index.search_trees, index.search_tree_leaf_budget, k,
            epsilon, index.distance_floor, generator, workspace));
        const std::size_t n_found = std::min<std::uint64_t>(found.size(), k);
        std::vector<std::int32_t> ids(k, -1);
        const std::uint64_t layout_len = index.layout_order.size();
        for (std::size_t i = 0; i < n_found; ++i) {
            check_index(found[i], layout_len);
            ids[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(index.layout_order[found[i]]));
        }
        return ids;
    }

    static SearchGraph export_search_graph(const Index& index) { return index.export_search_graph(); }

    static std::optional<FlatTree> export_search_tree(const Index& index) { return index.export_search_tree(); }
};

template <class Kernel, class Engine = MetricIndexEngine<Kernel>>
class MetricIndex final : public IndexBackend {
public:
    using Workspace = typename Engine::Workspace;

    explicit MetricIndex(Index index)
        : index_("index lock", std::move(index)),
          query_workspace_("query workspace mutex",
                           Engine::make_workspace(index_.unguarded().n_points,
                                                  std::max<std::uint64_t>(1, index_.unguarded().n_neighbors))) {}

    // Exclusive on every call, also when already prepared; a failure inside the
    // preparation poisons the index lock for good.
    void prepare() override {
        auto index = index_.write();
        if (!index->prepared) run_isolated([&] { Engine::prepare(*index); });
    }

    bool is_prepared() override { return index_.read()->prepared; }

    bool search_enabled() const override { return true; }

    NeighborArrays query(std::span<const float> queries, std::uint64_t n_queries, std::uint64_t k,
                         float epsilon) override {
        check_batch_query_size(n_queries, k, sizeof(QueryResult));
        const auto index = prepared_and_shared();
        const std::uint64_t total = n_queries * k;

        std::vector<QueryResult> rows;
        if (index->n_points == 0) {
            // Nothing to search: every row is all padding.
            rows.reserve(n_queries);
            for (std::uint64_t r = 0; r < n_queries; ++r) {
                batch_row(queries, index->dim, r);
                rows.push_back(unfound_query_result(k));
            }
        } else if (n_queries < PARALLEL_QUERY_MIN_BATCH) {
            rows.reserve(n_queries);
            auto workspace = Engine::make_workspace(index->n_points, k);
            for (std::uint64_t r = 0; r < n_queries; ++r)
                rows.push_back(
                    Engine::query_one_point(*index, batch_row(queries, index->dim, r), r, k, epsilon, workspace));
        } else {
            const Index& shared = *index;
            // One workspace per pool thread for the whole batch, not one per row: a fresh
            // one zeroes n_points stamps (at 100k points a block the allocator maps and
            // unmaps each time), and every search resets its workspace first, so a used
            // one answers exactly alike. Dropped at the end of the call.
            PerThreadScratch<Workspace> workspaces;
            rows = run_isolated([&] {
                return parallel_map_collect(static_cast<std::size_t>(n_queries), [&](std::size_t r) {
                    return workspaces.with([&] { return Engine::make_workspace(shared.n_points, k); },
                                           [&](Workspace& workspace) {
                                               return Engine::batch_query_row(queries, shared, k, epsilon, r,
                                                                              workspace);
                                           });
                });
            });
        }

        NeighborArrays out;
        if (total != 0) {
            out.ids.reserve(total);
            out.distances.reserve(total);
            for (QueryResult& row : rows) {
                out.ids.insert(out.ids.end(), row.ids.begin(), row.ids.end());
                out.distances.insert(out.distances.end(), row.distances.begin(), row.distances.end());
                row = QueryResult{};
            }
        }
        return out;
    }

    QueryResult query_one(std::span<const float> query, std::uint64_t k, float epsilon) override {
        check_single_query_size(k);
        const auto index = prepared_and_shared();
        auto workspace = query_workspace_.lock();
        if (index->n_points == 0) return unfound_query_result(k);
        return Engine::query_one_point(*index, query, 0, k, epsilon, *workspace);
    }

    std::vector<std::int32_t> query_one_indices(std::span<const float> query, std::uint64_t k,
                                                float epsilon) override {
        check_single_query_size(k);
        const auto index = prepared_and_shared();
        auto workspace = query_workspace_.lock();
        if (index->n_points == 0) return std::vector<std::int32_t>(k, -1);
        return Engine::query_one_indices(*index, query, k, epsilon, *workspace);
    }

    NeighborArrays neighbor_graph() override {
        const auto index = index_.read();
        return NeighborArrays{index->neighbor_indices, index->neighbor_distances};
    }

    BuildStats build_stats() override { return index_.read()->build_stats; }

    SearchGraph search_graph() override {
        const auto index = prepared_and_shared();
        check_csr_export_edge_count(index->search_graph.neighbors.size());
        SearchGraph graph = Engine::export_search_graph(*index);
        check_csr_export_edge_count(graph.neighbors.size());
        return graph;
    }

    float distance_floor() override { return prepared_and_shared()->distance_floor; }

    std::optional<FlatTree> export_search_tree() override {
        const auto index = prepared_and_shared();
        return Engine::export_search_tree(*index);
    }

    // Preparation reorders the rows but keeps their number, so the figures do not
    // change with it.
    StorageSummary storage_summary() override {
        const std::uint64_t floats = index_.read()->data.size();
        StorageSummary summary;
        summary.encoding = "fp32";
        summary.code_bytes = 4 * floats;
        return summary;
    }

    // The owned index without locking, for a benchmark that compares the bare search with
    // this backend while no other thread uses the object.
    const Index& unguarded_index() { return index_.unguarded(); }

    // For tests: the poison flags, read without locking.
    bool index_lock_poisoned() const { return index_.is_poisoned(); }
    bool query_workspace_poisoned() const { return query_workspace_.is_poisoned(); }

private:
    // The lazy-prepare step, then the shared hold for the operation's own work.
    typename PoisonableRwLock<Index>::SharedGuard prepared_and_shared() {
        prepare();
        return index_.read();
    }

    PoisonableRwLock<Index> index_;
    PoisonableMutex<Workspace> query_workspace_;
};

template <class Kernel>
std::unique_ptr<IndexBackend> wrap_metric_index(Index index) {
    return std::make_unique<MetricIndex<Kernel>>(std::move(index));
}

#define QUELM_DECLARE_METRIC_INDEX(KERNEL)   \
    extern template class MetricIndex<KERNEL>; \
    extern template std::unique_ptr<IndexBackend> wrap_metric_index<KERNEL>(Index);
QUELM_FOR_EACH_KERNEL(QUELM_DECLARE_METRIC_INDEX)
#undef QUELM_DECLARE_METRIC_INDEX

}  // namespace quelm
