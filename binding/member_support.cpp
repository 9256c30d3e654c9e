#include "member_support.hpp"

namespace quelm::binding {

IndexHandle& handle_of(PyObject* self) {
    IndexHandle* handle = reinterpret_cast<QuelmObject*>(self)->handle;
    if (handle == nullptr) throw PythonError(PyExc_SystemError, "the QUELM object holds no index");
    return *handle;
}

void require_search_enabled(IndexHandle& handle) {
    if (!handle.backend->search_enabled()) throw PythonError::value_error(SEARCH_DISABLED_TEXT);
}

PythonError python_error_from_engine(const quelm::PythonError& error) {
    PyObject* type = PyExc_ValueError;
    switch (error.error_class) {
        case PythonErrorClass::ValueError: type = PyExc_ValueError; break;
        case PythonErrorClass::TypeError: type = PyExc_TypeError; break;
        case PythonErrorClass::RuntimeError: type = PyExc_RuntimeError; break;
        case PythonErrorClass::MemoryError: type = PyExc_MemoryError; break;
        case PythonErrorClass::OverflowError: type = PyExc_OverflowError; break;
    }
    return PythonError(type, error.message);
}

}  // namespace quelm::binding
