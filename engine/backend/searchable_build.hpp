#pragma once
// The build of a searchable index: the per-kernel engine build of the request's metric,
// wrapped as a float32 MetricIndex, or for the quantized cosine modes a prepared
// cosine_direct index encoded to 8 bits. Runs on the calling thread; its parallel
// loops use the calling thread's pool.
#include <cstdint>
#include <memory>

#include "backend/build_request.hpp"
#include "backend/index_backend.hpp"

namespace quelm {

// Consumes the request: its data becomes the index's data. `seed` is the request's
// random_state with the default filled in.
std::unique_ptr<IndexBackend> build_searchable_index(BuildRequest request, std::uint64_t seed);

}  // namespace quelm
