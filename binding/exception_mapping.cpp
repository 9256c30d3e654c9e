#include "exception_mapping.hpp"

#include <exception>
#include <new>
#include <string_view>

#include "core/internal_failure.hpp"
#include "python_error.hpp"

namespace quelm::binding {

namespace {

PyObject* internal_failure_type = nullptr;  // process-wide, never released

// The message at its full length: a text may carry NUL bytes from the caller.
void raise_internal_failure(std::string_view message) {
    PyObject* type = internal_failure_exception_type();
    if (type == nullptr) return;
    // Replace undecodable bytes rather than losing the message to a decoding error.
    OwnedRef text = OwnedRef::steal(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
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
    } catch (const CapacityOverflow& failure) {
        // Reported here as a broken rule, so its diagnostic is written now (a refused
        // construction size never gets this far: it became MemoryError on the way).
        write_failure_diagnostic(failure.message());
        raise_internal_failure(failure.message());
    } catch (const InternalFailure& failure) {
        // The engine wrote its diagnostic when it raised the failure.
        raise_internal_failure(failure.message());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& failure) {
        write_failure_diagnostic(failure.what());
        raise_internal_failure(failure.what());
    }
}

}  // namespace quelm::binding
