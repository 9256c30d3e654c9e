#pragma once
// The converter kinds shared by every entry point that takes arguments, and the rule
// that names the failing argument. A converter takes the matched value (a borrowed
// reference; NULL means the caller gave none, which only the optional kinds accept)
// and returns the native value or throws PythonError.
//
//   count                  int (bool included) or anything with __index__ -> u64
//   optional count         None / missing -> absent, else as count
//   optional signed count  None / missing -> absent, else the interpreter's i64 conversion
//   real                   float exactly, else the interpreter's float conversion -> f32
//   flag                   True / False, or NumPy's boolean scalar by its truth value
//   optional flag          None / missing -> absent, else as flag
//   text                   str (or subclass) as UTF-8 bytes, borrowed from the object
//   float32 matrix         a 2-D NumPy array of float32, any strides, read in place
//
// Usage: convert_argument("n_neighbors", values[2], convert_count) converts and, when
// the converter fails with exactly TypeError, raises "argument 'n_neighbors': <text>";
// other failures (OverflowError for a negative count, UnicodeEncodeError) pass unchanged.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "owned_ref.hpp"
#include "python_error.hpp"

namespace quelm::binding {

// The expected-type names in "'<given>' object cannot be converted to '<expected>'".
inline constexpr const char* FLOAT32_MATRIX_TYPE_NAME = "numpy.ndarray[float32, ndim=2]";
inline constexpr const char* TEXT_TYPE_NAME = "str";
inline constexpr const char* FLAG_TYPE_NAME = "bool";

// The TypeError text (no argument name) for an array argument whose elements are not
// laid out in row-major or in column-major order where they must be.
inline constexpr const char* NOT_CONTIGUOUS_TEXT = "The given array is not contiguous";

// The name of an object's type as Python shows it (`type(x).__name__`).
std::string type_name_of(PyObject* object);

// TypeError "'<type of object>' object cannot be converted to '<expected>'".
PythonError cannot_convert_error(PyObject* object, const char* expected_type_name);

std::uint64_t convert_count(PyObject* value);
std::optional<std::uint64_t> convert_optional_count(PyObject* value);
std::optional<std::int64_t> convert_optional_signed_count(PyObject* value);
float convert_real(PyObject* value);
bool convert_flag(PyObject* value);
std::optional<bool> convert_optional_flag(PyObject* value);
// Valid while the str object lives (the whole call, for an argument).
std::string_view convert_text(PyObject* value);

// Rounds to the nearest f32; magnitudes beyond the f32 range become infinite.
float round_to_f32(double value);

// A caller's 2-D float32 array, read in place. Holds one reference to the array for as
// long as the view lives; the data must not be written through it.
struct Float32MatrixView {
    OwnedRef array;
    const char* data = nullptr;
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::int64_t row_stride = 0;  // bytes, may be negative or zero
    std::int64_t col_stride = 0;  // bytes
    bool aligned = false;         // every element on a 4-byte boundary

    // Rows stored one after another, elements adjacent and aligned: readable as one
    // float array of rows * cols values. Strides of an empty array mean nothing.
    bool is_row_major() const {
        if (rows == 0 || cols == 0) return true;
        return aligned && (cols == 1 || col_stride == 4) && (rows == 1 || row_stride == 4 * cols);
    }

    float at(std::int64_t row, std::int64_t col) const {
        float v;
        std::memcpy(&v, data + row * row_stride + col * col_stride, sizeof v);
        return v;
    }
};

Float32MatrixView convert_float32_matrix(PyObject* value);

// The array's values in row-major order. Elements are read through the byte strides,
// so views whose strides are not whole floats, or whose data is not aligned, are read
// correctly too; an aligned row-major array is copied as one block.
std::vector<float> row_major_copy(const Float32MatrixView& view);

template <class Convert>
auto convert_argument(const char* name, PyObject* value, Convert&& convert) -> decltype(convert(value)) {
    try {
        return convert(value);
    } catch (PythonError& error) {
        throw std::move(error).named_for_argument(name);
    }
}

// For a parameter with a default: a missing value takes `default_value` unconverted.
template <class T, class Convert>
T convert_argument_or(const char* name, PyObject* value, T default_value, Convert&& convert) {
    if (value == nullptr) return default_value;
    return convert_argument(name, value, std::forward<Convert>(convert));
}

}  // namespace quelm::binding
