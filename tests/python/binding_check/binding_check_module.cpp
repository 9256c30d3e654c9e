// A small extension module that exposes the binding layer's building blocks to the Python tests:
// argument matching on fixed signatures, every converter kind behind the argument
// naming rule, the mapping of C++ failures, the interpreter lock guard and the
// simd_info text for arbitrary feature words. Built with the quelm module, never
// installed.
#include <new>
#include <stdexcept>
#include <string>

#include "argument_conversion.hpp"
#include "argument_matching.hpp"
#include "core/internal_failure.hpp"
#include "distance/cpu_features.hpp"
#include "exception_mapping.hpp"
#include "index_handle.hpp"
#include "info_functions.hpp"
#include "interpreter_lock.hpp"
#include "python_error.hpp"

namespace {

using namespace quelm;
using namespace quelm::binding;
using quelm::binding::PythonError;  // the engine's expected-error record has the same name

// A false flag lets a parameter arrive without a value, as nullptr; convert and fail rely on this
// for their second parameter.
constexpr Signature<4> SAMPLE{"sample()", {{{"a", true}, {"b", true}, {"c", false}, {"d", false}}}};
constexpr Signature<3> REQUIRED{"required()", {{{"x", true}, {"y", true}, {"z", true}}}};
constexpr Signature<0> NOTHING{"nothing()", {}};
constexpr Signature<2> CONVERT{"convert()", {{{"kind", true}, {"value", false}}}};
constexpr Signature<2> FAIL{"fail()", {{{"kind", true}, {"message", false}}}};

// The matched values as a tuple; a parameter without a value shows as Ellipsis.
template <std::size_t N>
OwnedRef matched_tuple(const std::array<PyObject*, N>& values) {
    // PyTuple_SET_ITEM takes over a reference, so each value is wrapped with borrow and released
    // into its slot, leaving the caller's own reference intact.
    OwnedRef tuple = OwnedRef::checked(PyTuple_New(static_cast<Py_ssize_t>(N)));
    for (std::size_t i = 0; i < N; ++i) {
        // Ellipsis rather than None, so an explicitly passed None stays distinguishable from an
        // absent argument.
        PyObject* value = values[i] != nullptr ? values[i] : Py_Ellipsis;
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), OwnedRef::borrow(value).release());
    }
    return tuple;
}

PyObject* match_sample(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded_entry([&] { return matched_tuple(SAMPLE.match_fastcall(args, nargs, kwnames)); });
}

// Same signature through the tuple-and-dict path, so the tests can compare both matchers on
// identical calls.
PyObject* match_sample_dict(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded_entry([&] { return matched_tuple(SAMPLE.match_tuple_dict(args, kwargs)); });
}

PyObject* match_required(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded_entry([&] { return matched_tuple(REQUIRED.match_fastcall(args, nargs, kwnames)); });
}

PyObject* match_nothing(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded_entry([&] { return matched_tuple(NOTHING.match_fastcall(args, nargs, kwnames)); });
}

// An absent optional result becomes None; a present one is passed through unchanged.
OwnedRef optional_result(bool present, OwnedRef value) {
    return present ? std::move(value) : OwnedRef::borrow(Py_None);
}

// The optional kinds come first because they accept a missing value; every kind after the nullptr
// check needs one.
OwnedRef convert_value(std::string_view kind, PyObject* value) {
    if (kind == "optional_count") {
        const auto v = convert_argument("value", value, convert_optional_count);
        // The ternary only builds a Python integer when a value is present, so an empty optional
        // is never dereferenced.
        return optional_result(v.has_value(), v ? OwnedRef::checked(PyLong_FromUnsignedLongLong(*v)) : OwnedRef());
    }
    if (kind == "optional_signed_count") {
        const auto v = convert_argument("value", value, convert_optional_signed_count);
        return optional_result(v.has_value(), v ? OwnedRef::checked(PyLong_FromLongLong(*v)) : OwnedRef());
    }
    if (kind == "optional_flag") {
        const auto v = convert_argument("value", value, convert_optional_flag);
        return optional_result(v.has_value(), v ? OwnedRef::borrow(*v ? Py_True : Py_False) : OwnedRef());
    }
    if (value == nullptr) throw PythonError::value_error("this kind needs a value");
    if (kind == "count")
        return OwnedRef::checked(PyLong_FromUnsignedLongLong(convert_argument("value", value, convert_count)));
    if (kind == "real")
        return OwnedRef::checked(PyFloat_FromDouble(convert_argument("value", value, convert_real)));
    if (kind == "flag") return OwnedRef::borrow(convert_argument("value", value, convert_flag) ? Py_True : Py_False);
    if (kind == "text") {
        // Returned as bytes, not str, so the tests see exactly the bytes the converter produced.
        const std::string_view text = convert_argument("value", value, convert_text);
        return OwnedRef::checked(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    }
    if (kind == "float32_matrix") {
        // The matrix comes back as (rows, cols, flat values, row-major flag); values are read
        // through at(r, c) in row order whatever the layout, e.g. a 2 x 3 view yields six floats
        // ordered (0,0), (0,1), (0,2), (1,0), (1,1), (1,2).
        const Float32MatrixView view = convert_argument("value", value, convert_float32_matrix);
        OwnedRef values = OwnedRef::checked(PyList_New(0));
        for (std::int64_t r = 0; r < view.rows; ++r)
            for (std::int64_t c = 0; c < view.cols; ++c) {
                OwnedRef number = OwnedRef::checked(PyFloat_FromDouble(view.at(r, c)));
                // PyList_Append returns a negative value with a Python exception set, which is
                // then raised as a C++ failure.
                if (PyList_Append(values.get(), number.get()) < 0) throw_current_python_error();
            }
        // The O format adds its own reference to the list, so the local OwnedRef can still release
        // its reference.
        return OwnedRef::checked(Py_BuildValue("(LLOO)", static_cast<long long>(view.rows),
                                               static_cast<long long>(view.cols), values.get(),
                                               view.is_row_major() ? Py_True : Py_False));
    }
    throw PythonError::value_error("unknown kind");
}

PyObject* convert(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded_entry([&] {
        const auto values = CONVERT.match_fastcall(args, nargs, kwnames);
        // kind is a required parameter, so it is converted directly.
        const std::string_view kind = convert_argument("kind", values[0], convert_text);
        return convert_value(kind, values[1]);
    });
}

PyObject* fail(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded_entry([&]() -> OwnedRef {
        const auto values = FAIL.match_fastcall(args, nargs, kwnames);
        const std::string kind(convert_argument("kind", values[0], convert_text));
        // The message defaults to an empty view when it is not passed.
        const std::string message(convert_argument_or("message", values[1], std::string_view(), convert_text));
        // A kind that matches none of the branches ends in the unknown-kind ValueError at the
        // bottom.
        if (kind == "internal") internal_failure(message);
        // The unlocked variants raise inside run_without_interpreter_lock, so the tests see how
        // each failure is mapped after it crosses that scope.
        if (kind == "internal_unlocked") run_without_interpreter_lock([&] { internal_failure(message); });
        // Fixed arguments, so every call produces the same failure.
        if (kind == "index") fail_index_out_of_bounds(3, 7);
        if (kind == "capacity") fail_capacity_overflow();
        if (kind == "bad_alloc") throw std::bad_alloc();
        if (kind == "bad_alloc_unlocked") run_without_interpreter_lock([] { throw std::bad_alloc(); });
        if (kind == "std") throw std::length_error(message);
        if (kind == "value_error") throw PythonError::value_error(message);
        if (kind == "value_error_unlocked")
            run_without_interpreter_lock([&] { throw PythonError::value_error(message); });
        throw PythonError::value_error("unknown kind");
    });
}

// Whether the lock was held inside a released scope, and after it.
PyObject* lock_states(PyObject*, PyObject*) {
    return guarded_entry([] {
        // PyGILState_Check reports whether this thread holds the interpreter lock; the pair should
        // read (False, True) if the lock is released for the scope and taken back after it.
        const int inside = run_without_interpreter_lock([] { return PyGILState_Check(); });
        return OwnedRef::checked(Py_BuildValue("(OO)", inside ? Py_True : Py_False,
                                               PyGILState_Check() ? Py_True : Py_False));
    });
}

PyObject* simd_text(PyObject*, PyObject* word) {
    return guarded_entry([&] {
        // The word goes through convert_count, so the text can be produced for bit sets this CPU
        // does not have.
        const std::string text = simd_info_text(convert_argument("word", word, convert_count));
        return OwnedRef::checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    });
}

PyObject* feature_bits(PyObject*, PyObject*) {
    return guarded_entry([] {
        // The K format takes unsigned long long, so each bit is cast before Py_BuildValue reads it
        // from the variadic arguments.
        return OwnedRef::checked(Py_BuildValue(
            "{sKsKsKsKsK}", "SSE4.1", static_cast<unsigned long long>(CpuFeatures::SSE41_BIT), "AVX2",
            static_cast<unsigned long long>(CpuFeatures::AVX2_BIT), "FMA",
            static_cast<unsigned long long>(CpuFeatures::FMA_BIT), "AVX-512F",
            static_cast<unsigned long long>(CpuFeatures::AVX512F_BIT), "probed",
            static_cast<unsigned long long>(CpuFeatures::PROBED_BIT)));
    });
}

// Leaves a QUELM object's query scratch mutex poisoned, as a failure during a
// normalised single query would: the mutex is taken and a failure unwinds through it.
PyObject* poison_query_scratch(PyObject*, PyObject* object) {
    return guarded_entry([&] {
        // The type is matched by its tp_name string before the object is reinterpreted as a
        // QuelmObject.
        if (std::string(Py_TYPE(object)->tp_name) != "QUELM") throw PythonError::type_error("a QUELM object is needed");
        IndexHandle* handle = reinterpret_cast<QuelmObject*>(object)->handle;
        if (handle == nullptr || !handle->query_scratch) throw PythonError::value_error("no query scratch");
        try {
            // The guard returned by lock() is destroyed while the exception unwinds; catching the
            // exception here leaves the mutex in that state and the caller only sees None.
            auto scratch = handle->query_scratch->lock();
            throw std::runtime_error("failure under the query scratch mutex");
        } catch (const std::runtime_error&) {
        }
        return OwnedRef::borrow(Py_None);
    });
}

// Fastcall functions are cast through a plain function pointer to PyCFunction, and the flags tell
// the interpreter their real calling convention; the all-null entry ends the table.
PyMethodDef methods[] = {
    {"poison_query_scratch", poison_query_scratch, METH_O, nullptr},
    {"match_sample", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(match_sample)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"match_sample_dict", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(match_sample_dict)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"match_required", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(match_required)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"match_nothing", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(match_nothing)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"convert", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(convert)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"fail", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fail)), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"lock_states", lock_states, METH_NOARGS, nullptr},
    {"simd_text", simd_text, METH_O, nullptr},
    {"feature_bits", feature_bits, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 declares no per-module state, so the module cannot be re-initialised in
// sub-interpreters.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_quelm_binding_check", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

// The function name must be PyInit_ followed by the module name, hence the double underscore.
PyMODINIT_FUNC PyInit__quelm_binding_check() { return PyModule_Create(&module_definition); }
