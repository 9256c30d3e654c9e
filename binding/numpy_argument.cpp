#include "numpy_argument.hpp"

#include "argument_conversion.hpp"
#include "python_error.hpp"

namespace quelm::binding {

PyArrayObject* require_numpy_array(PyObject* value, int ndim, int type_number, const char* expected_type_name) {
    ensure_numpy_api();
    if (!PyArray_Check(value)) throw cannot_convert_error(value, expected_type_name);
    PyArrayObject* array = reinterpret_cast<PyArrayObject*>(value);
    if (PyArray_NDIM(array) != ndim) throw cannot_convert_error(value, expected_type_name);
    // Equivalence of descriptors (not of type numbers) also rejects a byte-swapped
    // array, which would otherwise be read as garbage.
    PyArray_Descr* wanted = PyArray_DescrFromType(type_number);
    if (wanted == nullptr) throw_current_python_error();
    const bool equivalent = PyArray_EquivTypes(PyArray_DESCR(array), wanted) != 0;
    Py_DECREF(wanted);
    if (!equivalent) throw cannot_convert_error(value, expected_type_name);
    return array;
}

}  // namespace quelm::binding
