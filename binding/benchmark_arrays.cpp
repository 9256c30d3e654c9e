#include "benchmark_arrays.hpp"

#include <array>
#include <limits>
#include <string>
#include <utility>

#include "argument_conversion.hpp"
#include "numpy_api.hpp"

namespace quelm::binding {

namespace {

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
    static const std::string expected =
        std::string("numpy.ndarray[") + ElementType<T>::name + ", ndim=" + std::to_string(NDIM) + "]";
    ensure_numpy_api();
    if (!PyArray_Check(value)) throw cannot_convert_error(value, expected.c_str());
    PyArrayObject* array = reinterpret_cast<PyArrayObject*>(value);
    if (PyArray_NDIM(array) != NDIM) throw cannot_convert_error(value, expected.c_str());
    // Equivalent descriptors, not equal type numbers: a byte-swapped array is refused
    // rather than read as garbage.
    PyArray_Descr* wanted = PyArray_DescrFromType(ElementType<T>::number);
    if (wanted == nullptr) throw_current_python_error();
    const bool equivalent = PyArray_EquivTypes(PyArray_DESCR(array), wanted) != 0;
    Py_DECREF(wanted);
    if (!equivalent) throw cannot_convert_error(value, expected.c_str());

    std::array<std::int64_t, NDIM> shape{};
    std::array<std::int64_t, NDIM> strides{};
    for (int d = 0; d < NDIM; ++d) {
        shape[static_cast<std::size_t>(d)] = PyArray_DIM(array, d);
        strides[static_cast<std::size_t>(d)] = PyArray_STRIDE(array, d);
    }
    ArrayArgument<T> argument;
    argument.array = OwnedRef::borrow(value);
    argument.view = StridedArray<T>(PyArray_DATA(array), shape, strides);
    argument.contiguous = PyArray_IS_C_CONTIGUOUS(array) || PyArray_IS_F_CONTIGUOUS(array);
    return argument;
}

constexpr const char* BUFFER_CAPSULE_NAME = "quelm.benchmark_result";

template <class T>
void free_buffer(PyObject* capsule) {
    delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(capsule, BUFFER_CAPSULE_NAME));
}

template <class T>
OwnedRef vector_array(std::vector<T>&& values, int type_number) {
    ensure_numpy_api();
    npy_intp length = static_cast<npy_intp>(values.size());
    if (values.empty()) return OwnedRef::checked(PyArray_SimpleNew(1, &length, type_number));
    auto* buffer = new std::vector<T>(std::move(values));
    PyObject* capsule = PyCapsule_New(buffer, BUFFER_CAPSULE_NAME, free_buffer<T>);
    if (capsule == nullptr) {
        delete buffer;
        throw_current_python_error();
    }
    OwnedRef owner = OwnedRef::steal(capsule);
    OwnedRef array = OwnedRef::checked(PyArray_SimpleNewFromData(1, &length, type_number, buffer->data()));
    // SetBaseObject steals the reference, also when it fails.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) != 0)
        throw_current_python_error();
    return array;
}

}  // namespace

ArrayArgument<float> convert_float32_array_1d(PyObject* value) { return convert_array<float, 1>(value); }
ArrayArgument<float> convert_float32_array_2d(PyObject* value) { return convert_array<float, 2>(value); }
ArrayArgument<float> convert_float32_array_4d(PyObject* value) { return convert_array<float, 4>(value); }
ArrayArgument<std::int32_t> convert_int32_array_1d(PyObject* value) { return convert_array<std::int32_t, 1>(value); }
ArrayArgument<std::int32_t> convert_int32_array_2d(PyObject* value) { return convert_array<std::int32_t, 2>(value); }
ArrayArgument<std::int8_t> convert_int8_array_2d(PyObject* value) { return convert_array<std::int8_t, 2>(value); }
ArrayArgument<std::uint8_t> convert_uint8_array_2d(PyObject* value) { return convert_array<std::uint8_t, 2>(value); }

PythonError raised_form(const quelm::PythonError& error) {
    PyObject* type = PyExc_ValueError;
    switch (error.error_class) {
        case PythonErrorClass::ValueError: type = PyExc_ValueError; break;
        case PythonErrorClass::TypeError: type = PyExc_TypeError; break;
        case PythonErrorClass::RuntimeError: type = PyExc_RuntimeError; break;
        case PythonErrorClass::MemoryError: type = PyExc_MemoryError; break;
        case PythonErrorClass::OverflowError: type = PyExc_OverflowError; break;
    }
    return PythonError(type, error.message);
}

OwnedRef float32_vector_result(std::vector<float>&& values) { return vector_array(std::move(values), NPY_FLOAT32); }

OwnedRef int32_matrix_result(std::vector<std::int32_t>&& values, std::uint64_t rows, std::uint64_t cols) {
    constexpr std::uint64_t MAX_EXTENT = static_cast<std::uint64_t>(std::numeric_limits<npy_intp>::max());
    // Only an empty result can have an extent that NumPy cannot express (the engine
    // could not have filled such a buffer otherwise).
    if (rows > MAX_EXTENT || cols > MAX_EXTENT)
        throw PythonError(PyExc_MemoryError, "cannot create an int32 array of shape (" + std::to_string(rows) +
                                                 ", " + std::to_string(cols) + ")");
    if (rows * cols != values.size()) fail_assert_eq(static_cast<std::uint64_t>(values.size()), rows * cols);
    OwnedRef flat = vector_array(std::move(values), NPY_INT32);
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
    PyArray_Dims shape = {dims, 2};
    return OwnedRef::checked(PyArray_Newshape(reinterpret_cast<PyArrayObject*>(flat.get()), &shape, NPY_CORDER));
}

}  // namespace quelm::binding
