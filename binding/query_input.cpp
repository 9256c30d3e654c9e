/*
 * Converts a single query array into a view read in place and holds the checks that run before a
 * search. check_search_request picks the widths a search will use (explicit, stored at
 * construction, or none) and refuses them or the answer sizes with Python errors translated from
 * the engine's, before any scratch is touched.
 */
#include "query_input.hpp"

#include <string>

#include "backend/normalize_rows.hpp"
#include "backend/query_size_check.hpp"
#include "backend/query_width_check.hpp"
#include "member_support.hpp"
#include "numpy_argument.hpp"
#include "python_error.hpp"
#include "search/query_result.hpp"

namespace quelm::binding {

Float32VectorView convert_float32_vector(PyObject* value) {
    PyArrayObject* array = require_numpy_array(value, 1, NPY_FLOAT32, FLOAT32_VECTOR_TYPE_NAME);
    Float32VectorView view;
    // The view holds its own reference, so data stays valid for as long as the view lives, even if
    // the caller drops the array.
    view.array = OwnedRef::borrow(value);
    view.data = static_cast<const char*>(PyArray_DATA(array));
    view.length = PyArray_DIM(array, 0);
    // Either flag counts as contiguous for a one-dimensional array; alignment is recorded
    // separately, so a reader can tell when to copy the values first.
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

namespace {

// Whether the backend refuses a quantized search with these explicit widths before it
// searches anything.
bool backend_refuses(const IndexHandle& handle, std::uint64_t k, SearchWidths widths) {
    // The backend turns down a non-quantized index itself, so no size check is needed here.
    if (!handle.quantized) return true;
    return check_rerank_available(k, widths.candidate_width, widths.rerank_width, handle.retains_fp32_data)
        .has_value();
}

}  // namespace

void check_search_request(const IndexHandle& handle, std::uint64_t n_queries, std::uint64_t k,
                          const std::optional<SearchWidths>& explicit_widths) {
    SearchWidths widths;
    if (explicit_widths) {
        // A request the backend will turn down skips all size checks, and its ValueError is raised
        // later by the backend.
        if (backend_refuses(handle, k, *explicit_widths)) return;
        widths = *explicit_widths;
    } else if (handle.quantized) {
        widths = {handle.quantized_candidate_width, handle.quantized_rerank_width};
        if (auto error = check_quantized_query(k, widths.candidate_width, widths.rerank_width,
                                               handle.retains_fp32_data))
            throw python_error_from_engine(*error);
    }
    // A search without widths keeps k results, as one with both widths 0 does.
    check_batch_query_size(n_queries, k, sizeof(QueryResult));
    // Also runs with both widths 0, when no quantized search takes place.
    check_quantized_search_size(k, widths.candidate_width, widths.rerank_width);
}

}  // namespace quelm::binding
