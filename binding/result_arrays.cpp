/*
 * Hands engine-filled vectors to Python as 1-D NumPy arrays without copying their elements. A
 * non-empty vector is moved onto the heap, a named capsule is made whose destructor deletes it,
 * and that capsule is set as the base of an array built over the vector's storage. An empty vector
 * gets a freshly allocated empty array and no capsule. reshape_rows works on the resulting flat
 * arrays.
 */
#include "result_arrays.hpp"

#include <string>
#include <utility>

#include "numpy_api.hpp"
#include "python_error.hpp"

namespace quelm::binding {

namespace {

// The same name is given to PyCapsule_New and PyCapsule_GetPointer; GetPointer returns null for
// any other name.
constexpr const char* BUFFER_CAPSULE_NAME = "quelm.result_buffer";

template <class T>
void free_buffer(PyObject* capsule) {
    // T must be the vector type the capsule was made with, since the pointer is cast back
    // unchecked.
    delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(capsule, BUFFER_CAPSULE_NAME));
}

// `per_item`: array elements per vector item (2 for a pair of int32).
template <class T>
OwnedRef array_over(std::vector<T>&& values, int type_number, npy_intp per_item = 1) {
    ensure_numpy_api();
    // Counted in array elements, e.g. 3 pairs with per_item 2 give 6 int32 values.
    npy_intp length = static_cast<npy_intp>(values.size()) * per_item;
    if (values.empty()) return OwnedRef::checked(PyArray_SimpleNew(1, &length, type_number));

    auto* buffer = new std::vector<T>(std::move(values));
    PyObject* capsule = PyCapsule_New(buffer, BUFFER_CAPSULE_NAME, free_buffer<T>);
    // Nothing owns the buffer yet, so it is deleted here.
    if (capsule == nullptr) {
        delete buffer;
        throw_current_python_error();
    }
    OwnedRef owner = OwnedRef::steal(capsule);
    // If this fails, `owner` still holds the capsule and its release frees the buffer.
    OwnedRef array = OwnedRef::checked(PyArray_SimpleNewFromData(1, &length, type_number, buffer->data()));
    // SetBaseObject steals the reference, also on failure.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) != 0)
        throw_current_python_error();
    return array;
}

}  // namespace

OwnedRef int32_array(std::vector<std::int32_t>&& values) { return array_over(std::move(values), NPY_INT32); }

OwnedRef float32_array(std::vector<float>&& values) { return array_over(std::move(values), NPY_FLOAT32); }

OwnedRef int32_pair_array(std::vector<ChildPair>&& pairs) {
    // With this layout a vector of pairs reads as a flat run of int32 values.
    static_assert(sizeof(ChildPair) == 2 * sizeof(std::int32_t) && alignof(ChildPair) == alignof(std::int32_t));
    return array_over(std::move(pairs), NPY_INT32, 2);
}

OwnedRef reshape_rows(const OwnedRef& flat, std::uint64_t rows, std::uint64_t cols) {
    ensure_numpy_api();
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
    PyArray_Dims shape = {dims, 2};
    // NumPy refuses a shape whose element count differs from the flat array's, and the null result
    // goes to OwnedRef::checked.
    return OwnedRef::checked(
        PyArray_Newshape(reinterpret_cast<PyArrayObject*>(flat.get()), &shape, NPY_CORDER));
}

}  // namespace quelm::binding
