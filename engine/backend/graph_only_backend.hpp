#pragma once
// The backend of a graph-only build: the k-NN graph and its timings, nothing to search.
#include <memory>

#include "backend/index_backend.hpp"
#include "index/graph_only_index.hpp"

namespace quelm {

std::unique_ptr<IndexBackend> make_graph_only_backend(GraphOnlyIndex index);

}  // namespace quelm
