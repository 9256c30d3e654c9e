/*
 * Implements OwnedRef::checked and PythonError on top of the interpreter's error indicator, hiding
 * the difference between the newer single-object calls and the older type/value/traceback triple.
 * A failure is fetched into one owned exception object while the lock is held, carried as a C++
 * exception, and set again by raise(). The fixed-message form becomes a Python exception only
 * inside raise(), where its optional cause is attached after the exception has been set.
 */
#include "python_error.hpp"

#include <utility>

namespace quelm::binding {

namespace {

// The interpreter's current exception as one normalised object (new reference), or
// NULL when none is set. The two interpreter generations spell this differently.
PyObject* take_raised_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // Returns NULL when no exception is set, as the newer call does.
    if (type == nullptr) return nullptr;
    PyErr_NormalizeException(&type, &value, &traceback);
    // Puts the traceback on the exception object so that this one object carries all three parts,
    // as with the newer call; the extra references to type and traceback are then dropped.
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

// Steals `exception` and makes it the current one.
void set_raised_exception(PyObject* exception) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception);
#else
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
    Py_INCREF(type);
    // PyErr_Restore steals all three references: the type's was added just above,
    // PyException_GetTraceback returns a new one, and the exception's comes from the caller.
    PyErr_Restore(type, exception, PyException_GetTraceback(exception));
#endif
}

}  // namespace

OwnedRef OwnedRef::checked(PyObject* new_reference) {
    if (new_reference == nullptr) throw_current_python_error();
    return OwnedRef(new_reference);
}

PythonError PythonError::fetch() {
    PyObject* exception = take_raised_exception();
    // With no exception set, the result is a SystemError with a fixed message, so the caller still
    // has something to raise.
    if (exception == nullptr)
        return PythonError(PyExc_SystemError, "an interpreter call failed without setting an exception");
    PythonError error;
    error.exception_ = OwnedRef::steal(exception);
    return error;
}

PyObject* PythonError::type() const {
    if (exception_) return reinterpret_cast<PyObject*>(Py_TYPE(exception_.get()));
    return type_;
}

std::string PythonError::message() const {
    // When str() or the UTF-8 conversion fails, its exception is cleared and a placeholder text is
    // returned, so no exception is left set after message().
    if (!exception_) return message_;
    OwnedRef text = OwnedRef::steal(PyObject_Str(exception_.get()));
    if (text) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
        if (utf8 != nullptr) return std::string(utf8, static_cast<std::size_t>(size));
    }
    PyErr_Clear();
    return "<exception str() failed>";
}

PythonError PythonError::named_for_argument(const char* name) && {
    // TypeError subclasses and every other class are passed through as they are.
    if (!is_exact_type_error()) return std::move(*this);
    PythonError named(PyExc_TypeError, std::string("argument '") + name + "': " + message());
    // The original exception object itself is dropped; only its __cause__ (a new reference,
    // possibly NULL) moves to the new error.
    if (exception_) named.cause_ = OwnedRef::steal(PyException_GetCause(exception_.get()));
    return named;
}

void PythonError::raise() && {
    if (exception_) {
        // release() gives the reference to the setter, which steals it.
        set_raised_exception(exception_.release());
        return;
    }
    // At its full length: a message may quote the caller's text, NUL bytes included.
    OwnedRef text = OwnedRef::steal(
        PyUnicode_FromStringAndSize(message_.data(), static_cast<Py_ssize_t>(message_.size())));
    if (!text) return;  // the decoding error is raised instead
    PyErr_SetObject(type_, text.get());
    if (cause_) {
        // The cause can only be attached to an exception object, so the one just set is taken back
        // out, given cause_ (PyException_SetCause steals it) and set again.
        PyObject* exception = take_raised_exception();
        if (exception == nullptr) return;
        PyException_SetCause(exception, cause_.release());
        set_raised_exception(exception);
    }
}

}  // namespace quelm::binding
