#pragma once
// Routing of an object's backend work: into the object's private pool when it was
// built with n_jobs, else on the calling thread. The routing neither takes nor releases
// the interpreter lock; the caller decides (queries release it first, construction
// keeps it). The work must touch no Python object when the lock is released.
#include <utility>

#include "core/worker_pool.hpp"
#include "index_handle.hpp"

namespace quelm::binding {

template <class F>
decltype(auto) run_in_private_pool(IndexHandle& handle, F&& work) {
    return quelm::run_in_private_pool(handle.pool.get(), std::forward<F>(work));
}

}  // namespace quelm::binding
