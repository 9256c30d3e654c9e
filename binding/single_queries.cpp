// query_one, query_one_indices and query_one_indices_quantized: one 1-D query, read in
// place (or from an aligned copy) or, when the index normalises queries, from the
// object's query scratch, which is locked only while the interpreter lock is released.
#include <cstring>
#include <exception>
#include <new>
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

constexpr Signature<3> QUERY_ONE_SIGNATURE = query_signature("QUELM.query_one()", "query");
constexpr Signature<3> QUERY_ONE_INDICES_SIGNATURE = query_signature("QUELM.query_one_indices()", "query");
constexpr Signature<5> QUERY_ONE_INDICES_QUANTIZED_SIGNATURE =
    quantized_query_signature("QUELM.query_one_indices_quantized()", "query");

struct SingleArguments {
    Float32VectorView query;
    std::uint64_t k = DEFAULT_K;
    float epsilon = DEFAULT_EPSILON;
};

template <std::size_t N>
SingleArguments convert_single(const std::array<PyObject*, N>& values) {
    SingleArguments converted;
    converted.query = convert_argument("query", values[0], convert_float32_vector);
    const SearchSettings settings = convert_search_settings(values);
    converted.k = settings.k;
    converted.epsilon = settings.epsilon;
    return converted;
}

// Where the search reads the query. Filled with the interpreter lock held; only the
// plain values are used once it is released.
struct QuerySource {
    const float* in_place = nullptr;   // the caller's memory, aligned and contiguous
    std::vector<float> aligned_copy;   // an unaligned caller's array, copied
    bool normalise = false;            // read through the query scratch instead
    const char* raw = nullptr;         // the caller's bytes, for the scratch copy
    std::uint64_t dim = 0;
};

// The checks after the search test (and the width rule of the quantized method), in
// order: dimension, layout, then the widths and sizes of the search (`explicit_widths`
// from the quantized method). All of them run with the interpreter lock held, before the
// query scratch is taken, so that a refused call leaves the object as it was.
QuerySource check_single_query(IndexHandle& handle, const SingleArguments& arguments,
                               const std::optional<SearchWidths>& explicit_widths) {
    const Float32VectorView& query = arguments.query;
    check_query_dimension(static_cast<std::uint64_t>(query.length), handle.dim);
    if (!query.contiguous) throw PythonError::type_error(NOT_CONTIGUOUS_TEXT);
    check_search_request(handle, 1, arguments.k, explicit_widths);

    QuerySource source;
    source.dim = handle.dim;
    source.raw = query.data;
    if (handle.normalize_queries) {
        source.normalise = true;
    } else if (query.aligned || query.length == 0) {
        source.in_place = reinterpret_cast<const float*>(query.data);
    } else {
        source.aligned_copy.resize(handle.dim);
        std::memcpy(source.aligned_copy.data(), query.data, handle.dim * sizeof(float));
        source.in_place = source.aligned_copy.data();
    }
    return source;
}

// Runs search(query values) without the interpreter lock, in the object's pool. With
// normalisation the query scratch mutex is held around the copy, the normalisation and
// the search; its guard lives inside the lock release, so it is let go (and poisoned by
// an internal failure) before the interpreter lock is taken back.
template <class Search>
auto search_single(IndexHandle& handle, const QuerySource& source, Search&& search) {
    ReleaseInterpreterLock released;
    if (!source.normalise) {
        const std::span<const float> values(source.in_place, source.dim);
        return run_in_private_pool(handle, [&] { return search(values); });
    }
    // An allocation refused during the search left the scratch as valid as before: it
    // leaves the hold normally and is raised after, so only a broken rule poisons it.
    std::exception_ptr refused_allocation;
    {
        auto scratch = handle.query_scratch->lock();
        scratch->resize(source.dim, 0.0f);
        if (source.dim != 0) std::memcpy(scratch->data(), source.raw, source.dim * sizeof(float));
        normalize_query_rows(*scratch, source.dim);
        const std::span<const float> values(scratch->data(), source.dim);
        try {
            return run_in_private_pool(handle, [&] { return search(values); });
        } catch (const std::bad_alloc&) {
            refused_allocation = std::current_exception();
        }
    }
    std::rethrow_exception(refused_allocation);
}

// query_one and query_one_indices: converts the matched values, checks them, and runs
// search(backend, query values, k, epsilon) with the widths stored at construction.
template <class Search>
auto query_with_stored_widths(PyObject* self, const std::array<PyObject*, 3>& values, Search&& search) {
    const SingleArguments arguments = convert_single(values);
    IndexHandle& handle = handle_of(self);
    require_search_enabled(handle);
    const QuerySource source = check_single_query(handle, arguments, std::nullopt);

    IndexBackend& backend = *handle.backend;
    const std::uint64_t k = arguments.k;
    const float epsilon = arguments.epsilon;
    return search_single(handle, source,
                         [&](std::span<const float> query) { return search(backend, query, k, epsilon); });
}

}  // namespace

PyObject* quelm_query_one(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded_entry([&] {
        QueryResult result = query_with_stored_widths(
            self, QUERY_ONE_SIGNATURE.match_fastcall(args, nargs, kwnames),
            [](IndexBackend& backend, std::span<const float> values, std::uint64_t k, float epsilon) {
                return backend.query_one(values, k, epsilon);
            });
        OwnedRef ids = int32_array(std::move(result.ids));
        OwnedRef distances = float32_array(std::move(result.distances));
        return OwnedRef::checked(PyTuple_Pack(2, ids.get(), distances.get()));
    });
}

PyObject* quelm_query_one_indices(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded_entry([&] {
        std::vector<std::int32_t> ids = query_with_stored_widths(
            self, QUERY_ONE_INDICES_SIGNATURE.match_fastcall(args, nargs, kwnames),
            [](IndexBackend& backend, std::span<const float> values, std::uint64_t k, float epsilon) {
                return backend.query_one_indices(values, k, epsilon);
            });
        return int32_array(std::move(ids));
    });
}

PyObject* quelm_query_one_indices_quantized(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
    return guarded_entry([&] {
        const auto values = QUERY_ONE_INDICES_QUANTIZED_SIGNATURE.match_fastcall(args, nargs, kwnames);
        const SingleArguments arguments = convert_single(values);
        const auto [candidate_width, rerank_width] = convert_quantized_widths(values);

        IndexHandle& handle = handle_of(self);
        require_search_enabled(handle);
        require_query_widths(arguments.k, candidate_width, rerank_width);
        const QuerySource source =
            check_single_query(handle, arguments, SearchWidths{candidate_width, rerank_width});

        IndexBackend& backend = *handle.backend;
        const std::uint64_t k = arguments.k;
        const float epsilon = arguments.epsilon;
        Fallible<QueryResult> result = search_single(handle, source, [&](std::span<const float> values) {
            return backend.query_one_indices_quantized(values, k, epsilon, candidate_width, rerank_width);
        });
        return int32_array(std::move(take_fallible(std::move(result)).ids));
    });
}

}  // namespace quelm::binding
