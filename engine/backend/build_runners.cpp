/*
 * Each build is wrapped in one piece of work and handed to run_in_private_pool with the object's
 * pool. Both graph-only entries share one helper that copies the request, points its data at the
 * given rows, and resolves the seed; they differ only in who owns the rows.
 */
#include "backend/build_runners.hpp"

#include <utility>

#include "backend/graph_only_build.hpp"
#include "backend/searchable_build.hpp"

namespace quelm {

namespace {

std::uint64_t seed_of(const std::optional<std::uint64_t>& random_state) {
    return random_state ? *random_state : DEFAULT_RANDOM_STATE;
}

std::unique_ptr<IndexBackend> run_graph_only_build(WorkerPool* pool, const GraphOnlyBuildRequest& request,
                                                   std::span<const float> rows) {
    return run_in_private_pool(pool, [&] {
        // The caller's request stays untouched; only the copy gets the rows.
        GraphOnlyBuildRequest with_rows = request;
        with_rows.data = rows;
        return build_graph_only_index(with_rows, seed_of(request.random_state));
    });
}

}  // namespace

std::unique_ptr<IndexBackend> run_searchable_build_in_pool(WorkerPool* pool, BuildRequest request) {
    return run_in_private_pool(pool, [&] {
        // The seed is read before the request is moved, because in one call the move into the
        // by-value parameter could happen before random_state is read.
        const std::uint64_t seed = seed_of(request.random_state);
        return build_searchable_index(std::move(request), seed);
    });
}

std::unique_ptr<IndexBackend> run_graph_only_build_in_pool(WorkerPool* pool, const GraphOnlyBuildRequest& request,
                                                            std::span<const float> rows) {
    return run_graph_only_build(pool, request, rows);
}

std::unique_ptr<IndexBackend> run_graph_only_build_copied_in_pool(WorkerPool* pool,
                                                                   const GraphOnlyBuildRequest& request,
                                                                   std::span<const float> copy) {
    return run_graph_only_build(pool, request, copy);
}

}  // namespace quelm
