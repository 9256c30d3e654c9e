#pragma once
// Query vectors as the search reads them: the batch rows copied into one row-major
// buffer (row_major_copy), a single query read in place (or from an aligned copy),
// unit-normalised when the index normalises queries; and the checks that come before
// the search.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "argument_conversion.hpp"
#include "index_handle.hpp"

namespace quelm::binding {

inline constexpr const char* FLOAT32_VECTOR_TYPE_NAME = "numpy.ndarray[float32, ndim=1]";

// A caller's 1-D float32 array, read in place; holds one reference to it.
struct Float32VectorView {
    OwnedRef array;
    const char* data = nullptr;
    std::int64_t length = 0;
    bool contiguous = false;  // NumPy's C- or F-contiguous flag
    bool aligned = false;
};

// The float32 vector converter: a NumPy array of exactly one dimension and dtype
// float32, no cast and no copy.
Float32VectorView convert_float32_vector(PyObject* value);

// ValueError "Query dimension {q} does not match data dimension {dim}".
void check_query_dimension(std::uint64_t q, std::uint64_t dim);

// Each row of `dim` values scaled to unit length by the rule the construction data
// follow; rows of squared norm at most 1e-12 stay as they are.
void normalize_query_rows(std::span<float> values, std::uint64_t dim);

// The rule of query-time quantized widths (check_query_widths): raises its ValueError.
void require_query_widths(std::uint64_t k, std::uint64_t candidate_width, std::uint64_t rerank_width);

// The candidate and rerank widths a quantized search runs with.
struct SearchWidths {
    std::uint64_t candidate_width = 0;
    std::uint64_t rerank_width = 0;
};

// The checks that come after the dimension (and layout), for the widths the search will
// use: `explicit_widths` from the quantized methods (their width rule already passed),
// else, on a quantized cosine index, those stored at construction, refused with their
// ValueError when they cannot serve k (their width rule, or a rerank after the float32
// data were released). Then the sizes: MemoryError when the answers of n_queries x k
// neighbours, or the search's result limit, could never be held. Every such size comes
// from the caller, so it is refused here, before any lock is taken or any scratch is
// touched, and the object stays as it was.
//
// A quantized-method call that the backend turns down without searching (an index that
// is not a quantized cosine index, or a rerank after the float32 data were released)
// needs no memory: no size of it is refused, and the backend's ValueError comes in its
// own place, after the query scratch.
void check_search_request(const IndexHandle& handle, std::uint64_t n_queries, std::uint64_t k,
                          const std::optional<SearchWidths>& explicit_widths);

}  // namespace quelm::binding
