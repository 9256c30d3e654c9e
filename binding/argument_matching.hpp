#pragma once
// Matching a call's positional and keyword arguments against an entry point's
// parameters. Every parameter may be given by position or by keyword; there are no
// catch-alls; a parameter without a default is required. The failures are TypeErrors
// with the interpreter-like texts below ({fn} is the callable's display name, e.g.
// "QUELM.__new__()" or "benchmark_distances()"):
//   "{fn} takes {n} positional arguments but {m} {was/were} given"   (all required)
//   "{fn} takes from {r} to {n} positional arguments but {m} {was/were} given"
//   "{fn} got an unexpected keyword argument '{name}'"
//   "{fn} got multiple values for argument '{name}'"
//   "{fn} missing {c} required positional {argument/arguments}: 'a', 'b', and 'c'"
// checked in that order: too many positionals before any keyword, keywords in the
// order given (the first offending one raises), missing ones last.
//
// Usage at an entry point:
//   constexpr Signature<3> SIGNATURE{"f()", {{{"a", true}, {"b", false}, {"c", false}}}};
//   const auto values = SIGNATURE.match_fastcall(args, nargs, kwnames);
//   // values[i] is a borrowed reference, or NULL when parameter i got no value
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "owned_ref.hpp"

namespace quelm::binding {

struct Parameter {
    std::string_view name;
    bool required;
};

// Non-template workers behind Signature. `values` has one slot per parameter and must
// come in filled with NULL. Throw PythonError on a matching failure.
void match_fastcall_arguments(std::string_view callable, std::span<const Parameter> parameters,
                              PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                              std::span<PyObject*> values);
void match_tuple_dict_arguments(std::string_view callable, std::span<const Parameter> parameters,
                                PyObject* args, PyObject* kwargs, std::span<PyObject*> values);

template <std::size_t N>
struct Signature {
    std::string_view callable;  // display name with "()"
    std::array<Parameter, N> parameters;

    // For METH_FASTCALL | METH_KEYWORDS functions and methods (vectorcall layout:
    // positional values, then one value per name in kwnames).
    std::array<PyObject*, N> match_fastcall(PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) const {
        std::array<PyObject*, N> values{};
        match_fastcall_arguments(callable, parameters, args, nargs, kwnames, values);
        return values;
    }

    // For slots that receive an argument tuple and a keyword dict (the type's __new__).
    // `kwargs` may be NULL.
    std::array<PyObject*, N> match_tuple_dict(PyObject* args, PyObject* kwargs) const {
        std::array<PyObject*, N> values{};
        match_tuple_dict_arguments(callable, parameters, args, kwargs, values);
        return values;
    }
};

}  // namespace quelm::binding
