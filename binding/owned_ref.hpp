#pragma once
// One owned reference to a Python object. Every reference the binding creates lives in
// one of these, so an early return or a C++ exception never leaks or double-releases.
// The interpreter lock must be held whenever one is created, copied or destroyed with
// an object inside; values that outlive a lock release are plain C++ data instead.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace quelm::binding {

class OwnedRef {
public:
    OwnedRef() noexcept = default;

    // Takes over a new reference (may be NULL).
    static OwnedRef steal(PyObject* object) noexcept { return OwnedRef(object); }

    // Adds a reference to a borrowed object (may be NULL).
    static OwnedRef borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return OwnedRef(object);
    }

    // Takes over the result of an API call that returns NULL with an exception set on
    // failure; a NULL result becomes a thrown PythonError carrying that exception.
    static OwnedRef checked(PyObject* new_reference);

    OwnedRef(const OwnedRef& other) noexcept : object_(other.object_) { Py_XINCREF(object_); }
    OwnedRef(OwnedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    OwnedRef& operator=(OwnedRef other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~OwnedRef() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Hands the reference to the caller (typically the interpreter, as a result).
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }

    // A new reference for an API that steals one, keeping this holder's own.
    [[nodiscard]] PyObject* new_reference() const noexcept {
        Py_XINCREF(object_);
        return object_;
    }

private:
    explicit OwnedRef(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

}  // namespace quelm::binding
