#pragma once
// The whole state of one QUELM object. Members are declared so that destruction runs
// backend first, then the query scratch, then the pool: the backend's work may still
// refer to the pool's threads, never the other way round.
#include <cstdint>
#include <memory>
#include <vector>

#include <Python.h>

#include "backend/index_backend.hpp"
#include "core/poisonable_lock.hpp"
#include "core/worker_pool.hpp"

namespace quelm::binding {

struct IndexHandle {
    // Absent when n_jobs was None: work then runs on the calling thread (shared pool).
    std::shared_ptr<WorkerPool> pool;
    // Holds a normalised single query while it is searched; dim zeros after a searchable
    // build, empty after a graph-only one.
    std::unique_ptr<PoisonableMutex<std::vector<float>>> query_scratch;
    std::unique_ptr<IndexBackend> backend;

    std::uint64_t n_points = 0;
    std::uint64_t dim = 0;
    std::uint64_t n_neighbors = 0;
    bool normalize_queries = false;

    // The constructor's quantized widths and the resolved retain flag, so that a query
    // the stored widths cannot serve is refused before it reaches the search.
    bool quantized = false;
    std::uint64_t quantized_candidate_width = 0;
    std::uint64_t quantized_rerank_width = 0;
    bool retains_fp32_data = true;
};

// The Python object: header, then the handle (owned; null only while being built).
struct QuelmObject {
    PyObject_HEAD
    IndexHandle* handle;
};

}  // namespace quelm::binding
