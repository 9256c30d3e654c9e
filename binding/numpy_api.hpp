#pragma once
// NumPy's C array API, reached through NumPy's API capsule. Every binding source that
// uses array functions includes this header (never <numpy/arrayobject.h> directly), so
// all of them share the one API table that numpy_api.cpp defines, and calls
// ensure_numpy_api() before its first array call.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL quelm_numpy_array_api
#ifndef QUELM_DEFINE_NUMPY_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace quelm::binding {

// Imports NumPy's API table on first use (the module itself does not import NumPy when
// it is loaded). Throws PythonError (NumPy's own import error) when NumPy cannot be
// imported. Lock held.
void ensure_numpy_api();

}  // namespace quelm::binding
