/*
 * Converts the NumPy arguments of the benchmark functions into strided views, and turns
 * engine-filled int32 buffers into 2-D results. Each public converter instantiates convert_array
 * with an element type and a dimension count. ElementType maps that C++ type to its NumPy type
 * number and to the dtype name used in the error text. convert_array validates the object through
 * require_numpy_array, copies its shape and strides dimension by dimension, keeps a reference to
 * the argument and records whether it is C- or Fortran-contiguous.
 */
#include "benchmark_arrays.hpp"

#include <array>
#include <limits>
#include <string>
#include <utility>

#include "numpy_argument.hpp"
#include "result_arrays.hpp"

namespace quelm::binding {

namespace {

// The primary template is declared but never defined, so convert_array compiles only for the four
// element types specialised below.
template <class T>
struct ElementType;
template <>
struct ElementType<float> {
    static constexpr int number = NPY_FLOAT32;
    static constexpr const char* name = "float32";
};
template <>
struct ElementType<std::int32_t> {
    static constexpr int number = NPY_INT32;
    static constexpr const char* name = "int32";
};
template <>
struct ElementType<std::int8_t> {
    static constexpr int number = NPY_INT8;
    static constexpr const char* name = "int8";
};
template <>
struct ElementType<std::uint8_t> {
    static constexpr int number = NPY_UINT8;
    static constexpr const char* name = "uint8";
};

template <class T, int NDIM>
ArrayArgument<T> convert_array(PyObject* value) {
    // A function-local static built once per instantiation, e.g. "numpy.ndarray[int32, ndim=2]"
    // for int32 and 2, so its c_str pointer stays valid for every later call.
    static const std::string expected =
        std::string("numpy.ndarray[") + ElementType<T>::name + ", ndim=" + std::to_string(NDIM) + "]";
    PyArrayObject* array = require_numpy_array(value, NDIM, ElementType<T>::number, expected.c_str());
    std::array<std::int64_t, NDIM> shape{};
    std::array<std::int64_t, NDIM> strides{};
    // Strides are byte strides as NumPy reports them, and StridedArray reads elements through
    // them, so a non-contiguous array is accepted here and refused only where require_contiguous
    // is called.
    for (int d = 0; d < NDIM; ++d) {
        shape[static_cast<std::size_t>(d)] = PyArray_DIM(array, d);
        strides[static_cast<std::size_t>(d)] = PyArray_STRIDE(array, d);
    }
    ArrayArgument<T> argument;
    // The reference is to the caller's object itself, which keeps the data pointer behind the view
    // valid for as long as the ArrayArgument lives.
    argument.array = OwnedRef::borrow(value);
    argument.view = StridedArray<T>(PyArray_DATA(array), shape, strides);
    // Either order counts as contiguous; a 1-D contiguous array satisfies both flags.
    argument.contiguous = PyArray_IS_C_CONTIGUOUS(array) || PyArray_IS_F_CONTIGUOUS(array);
    return argument;
}

}  // namespace

ArrayArgument<float> convert_float32_array_1d(PyObject* value) { return convert_array<float, 1>(value); }
ArrayArgument<float> convert_float32_array_2d(PyObject* value) { return convert_array<float, 2>(value); }
ArrayArgument<float> convert_float32_array_4d(PyObject* value) { return convert_array<float, 4>(value); }
ArrayArgument<std::int32_t> convert_int32_array_1d(PyObject* value) { return convert_array<std::int32_t, 1>(value); }
ArrayArgument<std::int32_t> convert_int32_array_2d(PyObject* value) { return convert_array<std::int32_t, 2>(value); }
ArrayArgument<std::int8_t> convert_int8_array_2d(PyObject* value) { return convert_array<std::int8_t, 2>(value); }
ArrayArgument<std::uint8_t> convert_uint8_array_2d(PyObject* value) { return convert_array<std::uint8_t, 2>(value); }

OwnedRef int32_matrix_result(std::vector<std::int32_t>&& values, std::uint64_t rows, std::uint64_t cols) {
    constexpr std::uint64_t MAX_EXTENT = static_cast<std::uint64_t>(std::numeric_limits<npy_intp>::max());
    // Only an empty result can have an extent that NumPy cannot express (the engine
    // could not have filled such a buffer otherwise).
    if (rows > MAX_EXTENT || cols > MAX_EXTENT)
        throw PythonError(PyExc_MemoryError, "cannot create an int32 array of shape (" + std::to_string(rows) +
                                                 ", " + std::to_string(cols) + ")");
    // The buffer must hold exactly rows * cols values, e.g. 3 rows of 4 need 12; on a mismatch the
    // actual size is passed to fail_assert_eq first and the expected product second.
    if (rows * cols != values.size()) fail_assert_eq(static_cast<std::uint64_t>(values.size()), rows * cols);
    // The 1-D array takes over the vector's buffer and is then viewed as (rows, cols) in row-major
    // order.
    return reshape_rows(int32_array(std::move(values)), rows, cols);
}

}  // namespace quelm::binding
