/*
 * Maps an engine error value to the binding's PythonError, keeping the message and choosing the
 * matching builtin exception class.
 */
#include "engine_errors.hpp"

namespace quelm::binding {

PythonError python_error_from_engine(const quelm::PythonError& error) {
    // Stays ValueError for any class value the switch does not name.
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
