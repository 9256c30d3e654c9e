#pragma once
// The constructor's three ways into a build, each routed into the object's private
// pool when it has one (else run on the calling thread). The piece of work fills in
// the default seed for an absent random_state when it starts, so the build never sees
// an absent one. A failure inside the build reaches the caller once the build has
// stopped, so borrowed rows stay valid for its whole run.
#include <memory>
#include <span>

#include "backend/build_request.hpp"
#include "backend/index_backend.hpp"
#include "core/worker_pool.hpp"

namespace quelm {

// Searchable build; the request's data moves into the index.
std::unique_ptr<IndexBackend> run_searchable_build_in_pool(WorkerPool* pool, BuildRequest request);

// Graph-only build over the caller's own row-major array, read in place.
std::unique_ptr<IndexBackend> run_graph_only_build_in_pool(WorkerPool* pool, const GraphOnlyBuildRequest& request,
                                                            std::span<const float> rows);

// Graph-only build over the constructor's row-major copy, which the caller frees once
// this returns.
std::unique_ptr<IndexBackend> run_graph_only_build_copied_in_pool(WorkerPool* pool,
                                                                   const GraphOnlyBuildRequest& request,
                                                                   std::span<const float> copy);

}  // namespace quelm
