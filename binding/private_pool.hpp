#pragma once
// Routing of an object's backend work: into its private pool when it has one, else on
// the calling thread (whose parallel loops then use the shared pool).
#include <utility>

#include "index_handle.hpp"

namespace quelm::binding {

template <class F>
decltype(auto) run_in_private_pool(IndexHandle& handle, F&& work) {
    if (handle.pool) return handle.pool->execute(std::forward<F>(work));
    return std::forward<F>(work)();
}

}  // namespace quelm::binding
