#include "exception_mapping.hpp"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "core/internal_failure.hpp"
#include "python_error.hpp"

namespace quelm::binding {

namespace {

PyObject* internal_failure_type = nullptr;  // process-wide, never released

void raise_internal_failure(const char* message) {
    PyObject* type = internal_failure_exception_type();
    if (type == nullptr) return;
    // Replace undecodable bytes rather than losing the message to a decoding error.
    OwnedRef text = OwnedRef::steal(
        PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "replace"));
    if (!text) return;
    PyErr_SetObject(type, text.get());
}

}  // namespace

PyObject* internal_failure_exception_type() {
    if (internal_failure_type == nullptr) {
        internal_failure_type = PyErr_NewExceptionWithDoc(
            "quelm.InternalFailure",
            "Raised when quelm breaks one of its own internal rules. It derives from\n"
            "BaseException so that an ordinary `except Exception` does not hide it.",
            PyExc_BaseException, nullptr);
    }
    return internal_failure_type;
}

void raise_handled_exception_in_python() noexcept {
    try {
        throw;
    } catch (PythonError& error) {
        std::move(error).raise();
    } catch (const InternalFailure& failure) {
        // The engine wrote its diagnostic when it raised the failure.
        raise_internal_failure(failure.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "quelm internal failure: %s\n", failure.what());
        std::fflush(stderr);
        raise_internal_failure(failure.what());
    }
}

}  // namespace quelm::binding
