#pragma once
// The engine returns its expected errors as values (quelm::PythonError, or a Fallible
// holding one); these give them their Python form with the same class and message.
#include <utility>
#include <variant>

#include "core/python_error.hpp"
#include "python_error.hpp"

namespace quelm::binding {

// The Python form of an error the engine returned as a value.
PythonError python_error_from_engine(const quelm::PythonError& error);

// The value of a Fallible result, or its error thrown as a Python one. Lock held.
template <class T>
T take_fallible(Fallible<T>&& result) {
    if (auto* error = std::get_if<quelm::PythonError>(&result)) throw python_error_from_engine(*error);
    return std::move(std::get<T>(result));
}

}  // namespace quelm::binding
