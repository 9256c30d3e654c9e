// query and query_quantized: a whole 2-D batch, copied into one row-major buffer with
// the interpreter lock held, searched without it, answered as two (n_queries, k) arrays
// that take over the backend's buffers.
#include <optional>
#include <span>
#include <utility>

#include "argument_conversion.hpp"
#include "argument_matching.hpp"
#include "exception_mapping.hpp"
#include "member_support.hpp"
#include "query_arguments.hpp"
#include "query_input.hpp"
#include "quelm_methods.hpp"
#include "result_arrays.hpp"

namespace quelm::binding {

namespace {

constexpr Signature<3> QUERY_SIGNATURE = query_signature("QUELM.query()", "query_data");
constexpr Signature<5> QUERY_QUANTIZED_SIGNATURE = quantized_query_signature("QUELM.query_quantized()", "query_data");

// The checked, copied and normalised batch; the caller's array is not read again.
struct PreparedBatch {
    std::vector<float> rows;
    std::uint64_t n_queries = 0;
};

// The checks after the search test (and the width rule of query_quantized): the
// dimension, then the widths and sizes of the search (`explicit_widths` from
// query_quantized). Nothing is copied or allocated before they pass.
PreparedBatch prepare_batch(IndexHandle& handle, const Float32MatrixView& queries, std::uint64_t k,
                            const std::optional<SearchWidths>& explicit_widths) {
    check_query_dimension(static_cast<std::uint64_t>(queries.cols), handle.dim);
    PreparedBatch batch;
    batch.n_queries = static_cast<std::uint64_t>(queries.rows);
    check_search_request(handle, batch.n_queries, k, explicit_widths);
    batch.rows = row_major_copy(queries);
    if (handle.normalize_queries) normalize_query_rows(batch.rows, handle.dim);
    return batch;
}

OwnedRef batch_result(NeighborArrays&& answers, std::uint64_t n_queries, std::uint64_t k) {
    OwnedRef ids = int32_array(std::move(answers.ids));
    OwnedRef distances = float32_array(std::move(answers.distances));
    OwnedRef indices = reshape_rows(ids, n_queries, k);
    OwnedRef distance_rows = reshape_rows(distances, n_queries, k);
    return OwnedRef::checked(PyTuple_Pack(2, indices.get(), distance_rows.get()));
}

}  // namespace

PyObject* quelm_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded_entry([&] {
        const auto values = QUERY_SIGNATURE.match_fastcall(args, nargs, kwnames);
        const Float32MatrixView queries = convert_argument("query_data", values[0], convert_float32_matrix);
        const auto [k, epsilon] = convert_search_settings(values);

        IndexHandle& handle = handle_of(self);
        require_search_enabled(handle);
        PreparedBatch batch = prepare_batch(handle, queries, k, std::nullopt);

        IndexBackend& backend = *handle.backend;
        NeighborArrays answers = run_backend_work(handle, [&] {
            return backend.query(std::span<const float>(batch.rows), batch.n_queries, k, epsilon);
        });
        return batch_result(std::move(answers), batch.n_queries, k);
    });
}

PyObject* quelm_query_quantized(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded_entry([&] {
        const auto values = QUERY_QUANTIZED_SIGNATURE.match_fastcall(args, nargs, kwnames);
        const Float32MatrixView queries = convert_argument("query_data", values[0], convert_float32_matrix);
        const auto [k, epsilon] = convert_search_settings(values);
        const auto [candidate_width, rerank_width] = convert_quantized_widths(values);

        IndexHandle& handle = handle_of(self);
        require_search_enabled(handle);
        require_query_widths(k, candidate_width, rerank_width);
        PreparedBatch batch = prepare_batch(handle, queries, k, SearchWidths{candidate_width, rerank_width});

        IndexBackend& backend = *handle.backend;
        Fallible<NeighborArrays> answers = run_backend_work(handle, [&] {
            return backend.query_quantized(std::span<const float>(batch.rows), batch.n_queries, k, epsilon,
                                           candidate_width, rerank_width);
        });
        return batch_result(take_fallible(std::move(answers)), batch.n_queries, k);
    });
}

}  // namespace quelm::binding
