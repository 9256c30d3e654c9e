#pragma once
// A Python exception that has not been raised yet. Everything fallible in the binding
// (argument matching, conversions, method bodies) throws one; the entry guard turns it
// into the interpreter's current exception when the call returns to Python.
//
// Two forms: a class with a fixed English message, built only when raised (safe to
// create and carry while the interpreter lock is released, since it owns no Python
// object), and an exception the interpreter already raised, fetched with the lock held.
#include <string>

#include "owned_ref.hpp"

namespace quelm::binding {

class PythonError {
public:
    // `type` must be one of the interpreter's static exception classes (or another
    // class that lives for the whole process).
    PythonError(PyObject* type, std::string message) : type_(type), message_(std::move(message)) {}

    static PythonError type_error(std::string message) { return {PyExc_TypeError, std::move(message)}; }
    static PythonError value_error(std::string message) { return {PyExc_ValueError, std::move(message)}; }
    static PythonError runtime_error(std::string message) { return {PyExc_RuntimeError, std::move(message)}; }

    // Takes the interpreter's current exception (which must be set) out of the
    // interpreter. Lock held.
    static PythonError fetch();

    // The exception class this error will be raised as.
    PyObject* type() const;
    // Whether it will be raised as TypeError exactly (not a subclass).
    bool is_exact_type_error() const { return type() == PyExc_TypeError; }

    // The message text (for a fetched exception: its str()). Lock held.
    std::string message() const;

    // The naming rule of argument conversion: an exact TypeError becomes a new TypeError
    // "argument '<name>': <message>" whose cause is the original error's cause; any
    // other error is returned unchanged. Lock held.
    PythonError named_for_argument(const char* name) &&;

    // Makes this the interpreter's current exception. Lock held.
    void raise() &&;

private:
    PythonError() = default;

    PyObject* type_ = nullptr;  // set for the fixed-message form
    std::string message_;
    OwnedRef cause_;            // optional __cause__ of the fixed-message form
    OwnedRef exception_;        // the fetched form
};

// Throws the interpreter's current exception as a PythonError.
[[noreturn]] inline void throw_current_python_error() { throw PythonError::fetch(); }

}  // namespace quelm::binding
