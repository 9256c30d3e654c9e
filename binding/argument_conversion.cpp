/*
 * Implements the converters declared in the header. Each one takes a borrowed argument object,
 * checks its type through the Python C API, and returns a native value. On failure it throws
 * PythonError, either directly or through throw_current_python_error once the interpreter has set
 * an error. type_name_of and cannot_convert_error build the shared TypeError text. Matrices are
 * handled in two steps: convert_float32_matrix records the pointer, shape and byte strides while
 * holding a reference, and row_major_copy later reads them into a dense buffer.
 */
#include "argument_conversion.hpp"

#include <cfloat>
#include <cmath>

#include "core/checked_arithmetic.hpp"
#include "numpy_argument.hpp"

namespace quelm::binding {

namespace {

std::uint64_t unsigned_from_int(PyObject* integer) {
    const unsigned long long result = PyLong_AsUnsignedLongLong(integer);
    // 2^64 - 1 is both a valid result and the error marker, so the pending-error check decides
    // between them; a negative int raises OverflowError here.
    if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_current_python_error();
    return result;
}

// NumPy's boolean scalar, recognised by its type's module and name so that the check
// does not need NumPy's API table (and works for either spelling of the name).
bool is_numpy_bool_scalar(PyObject* value) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    OwnedRef module = OwnedRef::steal(PyObject_GetAttrString(type, "__module__"));
    // A type with no readable __module__ counts as "not NumPy's bool", and its lookup error is
    // cleared rather than raised.
    if (!module) {
        PyErr_Clear();
        return false;
    }
    if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0)
        return false;
    const std::string name = type_name_of(value);
    return name == "bool_" || name == "bool";
}

}  // namespace

std::string type_name_of(PyObject* object) {
    OwnedRef name = OwnedRef::steal(PyType_GetName(Py_TYPE(object)));
    if (name) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
        if (utf8 != nullptr) return std::string(utf8, static_cast<std::size_t>(size));
    }
    // Reached both when PyType_GetName fails and when its result cannot be encoded, so the error
    // is cleared in either case before tp_name is used.
    PyErr_Clear();
    return Py_TYPE(object)->tp_name;
}

PythonError cannot_convert_error(PyObject* object, const char* expected_type_name) {
    // Appended one by one: g++ 12 warns falsely (-Wrestrict) on the chained form.
    std::string message = "'";
    message += type_name_of(object);
    message += "' object cannot be converted to '";
    message += expected_type_name;
    message += "'";
    return PythonError::type_error(std::move(message));
}

std::uint64_t convert_count(PyObject* value) {
    // bool is an int subclass, so True gives 1; any other object goes through __index__, so a
    // float raises TypeError, which convert_argument then names.
    if (PyLong_Check(value)) return unsigned_from_int(value);
    OwnedRef integer = OwnedRef::checked(PyNumber_Index(value));
    return unsigned_from_int(integer.get());
}

std::optional<std::uint64_t> convert_optional_count(PyObject* value) {
    if (value == nullptr || value == Py_None) return std::nullopt;
    return convert_count(value);
}

std::optional<std::int64_t> convert_optional_signed_count(PyObject* value) {
    if (value == nullptr || value == Py_None) return std::nullopt;
    const long long result = PyLong_AsLongLong(value);
    // -1 is a legal value, so only a pending error marks failure.
    if (result == -1 && PyErr_Occurred()) throw_current_python_error();
    return result;
}

float round_to_f32(double value) {
    // Beyond FLT_MAX plus half its last unit the nearest f32 is infinite; a plain cast
    // of such a value is undefined in C++, so the infinite results are made explicitly.
    constexpr double F32_OVERFLOW_BOUND = 3.4028235677973366e38;
    // The bound is FLT_MAX plus half an f32 unit; a value exactly on it ties, and the tie rounds
    // to the even neighbour, which is infinite. So 1e39 gives INFINITY and 3.4e38 casts to a
    // finite float. NaN fails both tests and stays NaN.
    if (value >= F32_OVERFLOW_BOUND) return INFINITY;
    if (value <= -F32_OVERFLOW_BOUND) return -INFINITY;
    return static_cast<float>(value);
}

float convert_real(PyObject* value) {
    double result;
    // An exact float is read without a call; anything else goes through __float__ or __index__,
    // where -1.0 is a real value, so the error flag decides.
    if (PyFloat_CheckExact(value)) {
        result = PyFloat_AS_DOUBLE(value);
    } else {
        result = PyFloat_AsDouble(value);
        if (result == -1.0 && PyErr_Occurred()) throw_current_python_error();
    }
    return round_to_f32(result);
}

bool convert_flag(PyObject* value) {
    if (value == Py_True) return true;
    if (value == Py_False) return false;
    // The plain ints 1 and 0 are refused: only the two singletons and NumPy's scalar get past
    // here. A negative nb_bool result means the scalar raised.
    if (!is_numpy_bool_scalar(value)) throw cannot_convert_error(value, FLAG_TYPE_NAME);
    PyNumberMethods* number = Py_TYPE(value)->tp_as_number;
    if (number == nullptr || number->nb_bool == nullptr)
        throw PythonError::type_error("object of type '" + type_name_of(value) +
                                      "' does not define a '__bool__' conversion");
    const int truth = number->nb_bool(value);
    if (truth < 0) throw_current_python_error();
    return truth != 0;
}

std::optional<bool> convert_optional_flag(PyObject* value) {
    if (value == nullptr || value == Py_None) return std::nullopt;
    return convert_flag(value);
}

std::string_view convert_text(PyObject* value) {
    if (!PyUnicode_Check(value)) throw cannot_convert_error(value, TEXT_TYPE_NAME);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
    // A str holding lone surrogates cannot be encoded; its UnicodeEncodeError passes through
    // unnamed.
    if (utf8 == nullptr) throw_current_python_error();
    return std::string_view(utf8, static_cast<std::size_t>(size));
}

Float32MatrixView convert_float32_matrix(PyObject* value) {
    PyArrayObject* array = require_numpy_array(value, 2, NPY_FLOAT32, FLOAT32_MATRIX_TYPE_NAME);
    Float32MatrixView view;
    view.array = OwnedRef::borrow(value);
    view.data = static_cast<const char*>(PyArray_DATA(array));
    view.rows = PyArray_DIM(array, 0);
    view.cols = PyArray_DIM(array, 1);
    // Strides are in bytes and may be negative. A transposed 3x4 C-order array, for example, has
    // row stride 4 and column stride 12, so it is not row-major.
    view.row_stride = PyArray_STRIDE(array, 0);
    view.col_stride = PyArray_STRIDE(array, 1);
    view.aligned = PyArray_ISALIGNED(array);
    return view;
}

std::vector<float> row_major_copy(const Float32MatrixView& view) {
    const std::size_t rows = static_cast<std::size_t>(view.rows);
    const std::size_t cols = static_cast<std::size_t>(view.cols);
    std::vector<float> copy(checked_mul(rows, cols));
    // A 0-row or 0-column array yields an empty vector without any read through data or the
    // strides.
    if (copy.empty()) return copy;
    if (view.is_row_major()) {
        std::memcpy(copy.data(), view.data, copy.size() * sizeof(float));
        return copy;
    }
    float* out = copy.data();
    // Element by element through at(), which copies bytes, so misaligned, reversed or odd strides
    // all read correctly.
    for (std::int64_t i = 0; i < view.rows; ++i)
        for (std::int64_t j = 0; j < view.cols; ++j) *out++ = view.at(i, j);
    return copy;
}

}  // namespace quelm::binding
