/*
 * Shared checks that QUELM members run before touching the handle.
 */
#include "member_support.hpp"

namespace quelm::binding {

IndexHandle& handle_of(PyObject* self) {
    IndexHandle* handle = reinterpret_cast<QuelmObject*>(self)->handle;
    // The handle is null only while the object is being built.
    if (handle == nullptr) throw PythonError(PyExc_SystemError, "the QUELM object holds no index");
    return *handle;
}

void require_search_enabled(IndexHandle& handle) {
    if (!handle.backend->search_enabled()) throw PythonError::value_error(SEARCH_DISABLED_TEXT);
}

}  // namespace quelm::binding
