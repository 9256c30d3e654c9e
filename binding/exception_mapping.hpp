#pragma once
// How a C++ failure becomes a Python exception at the boundary of every entry point:
//   PythonError            -> that exception, as built
//   quelm::InternalFailure -> the internal-failure exception, with the failure's text
//   std::bad_alloc         -> MemoryError (a size the user chose must not end the process)
//   other std::exception   -> the internal-failure exception, with what()
// Anything else is a foreign exception: it escapes the noexcept guard and ends the
// process. The internal-failure exception derives from BaseException, not Exception,
// so a broken internal rule is not swallowed by an ordinary `except Exception`.
#include "owned_ref.hpp"

namespace quelm::binding {

// The internal-failure exception class "quelm.InternalFailure", created on first use
// and kept for the life of the process. Borrowed reference, or NULL with an exception
// set when it cannot be created. Lock held.
PyObject* internal_failure_exception_type();

// Sets the interpreter's current exception from the C++ exception being handled. Call
// only from inside a catch block, with the lock held.
void raise_handled_exception_in_python() noexcept;

// Runs an entry point's body, which returns the call's result as an OwnedRef or throws.
// Returns the new reference for the interpreter, or NULL with the mapped exception set.
template <class Body>
PyObject* guarded_entry(Body&& body) noexcept {
    try {
        OwnedRef result = body();
        if (!result && !PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "an entry point returned no result and no exception");
        return result.release();
    } catch (...) {
        raise_handled_exception_in_python();
        return nullptr;
    }
}

}  // namespace quelm::binding
