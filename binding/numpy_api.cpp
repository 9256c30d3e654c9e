/*
 * Defines the one NumPy API table here; other sources only reference it.
 */
#define QUELM_DEFINE_NUMPY_API
#include "numpy_api.hpp"

#include "python_error.hpp"

namespace quelm::binding {

void ensure_numpy_api() {
    if (PyArray_ImportNumPyAPI() < 0) throw_current_python_error();
}

}  // namespace quelm::binding
