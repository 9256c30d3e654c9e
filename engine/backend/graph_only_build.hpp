#pragma once
// The build of a graph-only index: the per-kernel k-NN graph build of the request's
// metric, keeping only the sorted, corrected graph and its timings. Runs on the calling
// thread; its parallel loops use the calling thread's pool. The rows are only read.
#include <cstdint>
#include <memory>

#include "backend/build_request.hpp"
#include "backend/index_backend.hpp"

namespace quelm {

// A breadth-first request with a batch width outside 1..=8 is the internal failure
// "tree batch width must be in 1..=8", before any other work.
std::unique_ptr<IndexBackend> build_graph_only_index(const GraphOnlyBuildRequest& request, std::uint64_t seed);

}  // namespace quelm
