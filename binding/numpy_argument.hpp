#pragma once
// The check every NumPy array argument passes before it is read in place: a NumPy array
// (or subclass instance) of an exact dimension count whose dtype NumPy finds equivalent
// to the element type. Nothing is cast or copied.
#include "numpy_api.hpp"

namespace quelm::binding {

// `value` as an array, or the TypeError "'<type>' object cannot be converted to
// '<expected_type_name>'" for a non-array, another dimension count or another dtype.
// Lock held.
PyArrayObject* require_numpy_array(PyObject* value, int ndim, int type_number, const char* expected_type_name);

}  // namespace quelm::binding
