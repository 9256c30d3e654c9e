// The QUELM class's member tables, in the order the class lists its members: the five
// query methods, search_graph, storage_info, prepare, is_prepared, neighbor_graph,
// build_stats, export_search_tree. Methods go to the method table and attributes to
// the getter table, each keeping that order.
#include "quelm_members.hpp"

#include "quelm_methods.hpp"

namespace quelm::binding {

// Both docs name NumPy's array type, "ndarray": query's lines spell it "numpy.ndarray",
// neighbor_graph's name it bare.
const char* const QUERY_DOC =
    "query($self, query_data, k=10, epsilon=0.1)\n--\n\n"
    "Query for nearest neighbors.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "query_data : numpy.ndarray\n"
    "    2D array of shape (n_queries, n_features) containing query points.\n"
    "k : int, default=10\n"
    "    Number of neighbors to return.\n"
    "epsilon : float, default=0.1\n"
    "    Search expansion factor. Larger values give more accurate results\n"
    "    but slower queries.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "indices : numpy.ndarray\n"
    "    2D array of shape (n_queries, k) containing neighbor indices.\n"
    "distances : numpy.ndarray\n"
    "    2D array of shape (n_queries, k) containing distances to neighbors.";

// An attribute's doc, so it has no signature line or "--" header, unlike the docs in the method
// table.
const char* const NEIGHBOR_GRAPH_DOC =
    "Get the computed neighbor graph.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "indices : ndarray\n"
    "    2D array of shape (n_samples, n_neighbors) containing neighbor indices.\n"
    "distances : ndarray\n"
    "    2D array of shape (n_samples, n_neighbors) containing neighbor distances.";

namespace {

// Turns an entry point of any of the three C signatures used here into the PyCFunction type of the
// table's slot; the flags in the same table row tell CPython which signature to call it with.
template <class F>
PyCFunction as_cfunction(F* function) {
    // The cast goes through a generic function pointer type rather than straight from one function
    // type to another; CPython calls the result with the signature that the row's flags name,
    // which is the function's real one.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The calling convention of the five query methods: a C array of positional values, their count,
// and a tuple of keyword names, matching their (self, args, nargs, kwnames) entry points.
constexpr int WITH_ARGUMENTS = METH_FASTCALL | METH_KEYWORDS;

}  // namespace

// A doc that starts with a signature line and "--" gives the method its __text_signature__; the
// table is a function-local static, so the pointer given to the type stays valid for the life of
// the process. METH_NOARGS methods receive NULL as their second argument, which their entry points
// ignore.
PyMethodDef* quelm_method_table() {
    static PyMethodDef methods[] = {
        {"query", as_cfunction(quelm_query), WITH_ARGUMENTS, QUERY_DOC},
        {"query_quantized", as_cfunction(quelm_query_quantized), WITH_ARGUMENTS,
         "query_quantized($self, query_data, k=10, epsilon=0.1, candidate_width=0, rerank_width=0)\n--\n\n"
         "Query a quantized index with independent query-time candidate and FP32\n"
         "rerank widths. The index and graph are reused for every width policy."},
        {"query_one", as_cfunction(quelm_query_one), WITH_ARGUMENTS,
         "query_one($self, query, k=10, epsilon=0.1)\n--\n\n"
         "Query for nearest neighbors of a single vector with lower Python overhead."},
        {"query_one_indices", as_cfunction(quelm_query_one_indices), WITH_ARGUMENTS,
         "query_one_indices($self, query, k=10, epsilon=0.1)\n--\n\n"
         "Query a single vector and return only indices.\n\n"
         "This avoids Python-side distance array materialization when callers\n"
         "only need neighbor ids (common in benchmark single-query loops)."},
        {"query_one_indices_quantized", as_cfunction(quelm_query_one_indices_quantized), WITH_ARGUMENTS,
         "query_one_indices_quantized($self, query, k=10, epsilon=0.1, candidate_width=0, rerank_width=0)\n--\n\n"
         "Query a quantized index with independent query-time candidate and FP32\n"
         "rerank widths. The index and graph are not rebuilt.\n\n"
         "`candidate_width=0` selects legacy compatibility semantics:\n"
         "`max(k, rerank_width)`. An explicit candidate width must be at least\n"
         "`k`; rerank width must be zero or in `k..=candidate_width`."},
        {"storage_info", as_cfunction(quelm_storage_info), METH_NOARGS,
         "storage_info($self)\n--\n\nReturn search-representation storage and encoding metadata."},
        {"prepare", as_cfunction(quelm_prepare), METH_NOARGS,
         "prepare($self)\n--\n\nBuild query search structures. This method is idempotent."},
        {"export_search_tree", as_cfunction(quelm_export_search_tree), METH_NOARGS,
         "export_search_tree($self)\n--\n\nExport the first retained RP tree in original input-ID space.\n\n"
         "Returns `(hyperplanes, offsets, children, leaf_indices)`."},
        {nullptr, nullptr, 0, nullptr},
    };
    return methods;
}

// Every setter slot is NULL, so assigning to any of these attributes raises, and each getter
// receives NULL as its closure.
PyGetSetDef* quelm_getset_table() {
    static PyGetSetDef getset[] = {
        {"search_graph", quelm_get_search_graph, nullptr, "Export current search graph in CSR format.", nullptr},
        {"is_prepared", quelm_get_is_prepared, nullptr, "Whether query search structures have been prepared.",
         nullptr},
        {"neighbor_graph", quelm_get_neighbor_graph, nullptr, NEIGHBOR_GRAPH_DOC, nullptr},
        {"build_stats", quelm_get_build_stats, nullptr, "Return construction phase timings in seconds.", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    return getset;
}

}  // namespace quelm::binding
