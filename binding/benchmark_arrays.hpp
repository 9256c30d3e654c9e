#pragma once
// Array arguments and results of the benchmark functions. An argument is a NumPy array
// (or subclass instance) of an exact dimension count whose dtype NumPy finds
// equivalent to the element type; it is read in place through its shape and strides,
// never cast or copied. Results take over the buffers the engine filled (the arrays of
// result_arrays.hpp; engine errors take their Python form through engine_errors.hpp).
#include <cstdint>
#include <vector>

#include "argument_conversion.hpp"
#include "core/strided_array.hpp"
#include "engine_errors.hpp"
#include "owned_ref.hpp"
#include "python_error.hpp"
#include "result_arrays.hpp"

namespace quelm::binding {

// A converted array argument: one reference to the array and the view of its elements.
// The array must not be written while the view is read (the benchmark functions keep
// the interpreter lock held throughout, so no Python code runs meanwhile).
template <class T>
struct ArrayArgument {
    OwnedRef array;
    StridedArray<T> view;
    bool contiguous = false;  // laid out in row-major or in column-major order
};

// Converters (for convert_argument): TypeError "'<type>' object cannot be converted to
// 'numpy.ndarray[<dtype>, ndim=<n>]'" for a non-array, another dimension count or
// another dtype.
ArrayArgument<float> convert_float32_array_1d(PyObject* value);
ArrayArgument<float> convert_float32_array_2d(PyObject* value);
ArrayArgument<float> convert_float32_array_4d(PyObject* value);
ArrayArgument<std::int32_t> convert_int32_array_1d(PyObject* value);
ArrayArgument<std::int32_t> convert_int32_array_2d(PyObject* value);
ArrayArgument<std::int8_t> convert_int8_array_2d(PyObject* value);
ArrayArgument<std::uint8_t> convert_uint8_array_2d(PyObject* value);

// TypeError "The given array is not contiguous" (no argument name) unless the array is
// laid out in row-major or in column-major order.
template <class T>
void require_contiguous(const ArrayArgument<T>& argument) {
    if (!argument.contiguous) throw PythonError::type_error(NOT_CONTIGUOUS_TEXT);
}

// A (rows, cols) int32 array: the row-major reshape of the 1-D array over the vector's
// buffer (result_arrays.hpp), which must hold rows * cols values. MemoryError for an
// extent NumPy cannot express.
OwnedRef int32_matrix_result(std::vector<std::int32_t>&& values, std::uint64_t rows, std::uint64_t cols);

}  // namespace quelm::binding
