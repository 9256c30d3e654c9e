#pragma once
// An expected error of the engine: a Python exception class and its fixed English
// message, not raised yet. Engine operations that can fail in a way the user caused
// return one as a value; the binding raises it. Nothing here touches the interpreter.
#include <string>
#include <utility>
#include <variant>

namespace quelm {

enum class PythonErrorClass : unsigned char { ValueError, TypeError, RuntimeError, MemoryError, OverflowError };

struct PythonError {
    PythonErrorClass error_class = PythonErrorClass::ValueError;
    std::string message;

    static PythonError value_error(std::string message) {
        return PythonError{PythonErrorClass::ValueError, std::move(message)};
    }

    friend bool operator==(const PythonError&, const PythonError&) = default;
};

// The result of an operation that can fail with an expected error.
template <class T>
using Fallible = std::variant<T, PythonError>;

}  // namespace quelm
