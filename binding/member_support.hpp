#pragma once
// What every member of the QUELM class shares: reaching the object's handle, the
// search-disabled refusal, running backend work without the interpreter lock in the
// object's own pool, and (through engine_errors.hpp) turning the engine's expected
// errors into Python ones.
#include <utility>

#include "engine_errors.hpp"
#include "index_handle.hpp"
#include "interpreter_lock.hpp"
#include "private_pool.hpp"
#include "python_error.hpp"

namespace quelm::binding {

inline constexpr const char* SEARCH_DISABLED_TEXT =
    "search is disabled because this index was built with graph_only=True and does not retain the input data";

// The handle of a QUELM instance. Lock held.
IndexHandle& handle_of(PyObject* self);

// Raises the search-disabled ValueError for a graph-only index. Lock held.
void require_search_enabled(IndexHandle& handle);

// Runs `work` in the object's private pool (or on this thread without one) with the
// interpreter lock released; the lock is held again when this returns or throws.
template <class Work>
decltype(auto) run_backend_work(IndexHandle& handle, Work&& work) {
    ReleaseInterpreterLock released;
    return run_in_private_pool(handle, std::forward<Work>(work));
}

}  // namespace quelm::binding
