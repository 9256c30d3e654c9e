#include "query_input.hpp"

#include <string>

#include "backend/normalize_rows.hpp"
#include "backend/query_width_check.hpp"
#include "member_support.hpp"
#include "numpy_argument.hpp"
#include "python_error.hpp"

namespace quelm::binding {

Float32VectorView convert_float32_vector(PyObject* value) {
    PyArrayObject* array = require_numpy_array(value, 1, NPY_FLOAT32, FLOAT32_VECTOR_TYPE_NAME);
    Float32VectorView view;
    view.array = OwnedRef::borrow(value);
    view.data = static_cast<const char*>(PyArray_DATA(array));
    view.length = PyArray_DIM(array, 0);
    view.contiguous = PyArray_IS_C_CONTIGUOUS(array) || PyArray_IS_F_CONTIGUOUS(array);
    view.aligned = PyArray_ISALIGNED(array);
    return view;
}

void check_query_dimension(std::uint64_t q, std::uint64_t dim) {
    if (q != dim)
        throw PythonError::value_error("Query dimension " + std::to_string(q) + " does not match data dimension " +
                                       std::to_string(dim));
}

void normalize_query_rows(std::span<float> values, std::uint64_t dim) { normalize_rows(values, dim); }

void require_query_widths(std::uint64_t k, std::uint64_t candidate_width, std::uint64_t rerank_width) {
    if (auto error = check_query_widths(k, candidate_width, rerank_width)) throw python_error_from_engine(*error);
}

void require_stored_widths(const IndexHandle& handle, std::uint64_t k) {
    if (!handle.quantized) return;
    if (auto error = check_quantized_query(k, handle.quantized_candidate_width, handle.quantized_rerank_width,
                                           handle.retains_fp32_data))
        throw python_error_from_engine(*error);
}

}  // namespace quelm::binding
