#pragma once
// The entry points of the QUELM members, in the order of the class's member table. The
// tables themselves are in quelm_members.cpp.
#include <Python.h>

namespace quelm::binding {

// Methods with arguments (fast calling convention with keywords).
PyObject* quelm_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* quelm_query_quantized(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* quelm_query_one(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* quelm_query_one_indices(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* quelm_query_one_indices_quantized(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames);

// Methods without arguments.
PyObject* quelm_storage_info(PyObject* self, PyObject* unused);
PyObject* quelm_prepare(PyObject* self, PyObject* unused);
PyObject* quelm_export_search_tree(PyObject* self, PyObject* unused);

// Read-only attributes.
PyObject* quelm_get_search_graph(PyObject* self, void* closure);
PyObject* quelm_get_is_prepared(PyObject* self, void* closure);
PyObject* quelm_get_neighbor_graph(PyObject* self, void* closure);
PyObject* quelm_get_build_stats(PyObject* self, void* closure);

// Docs that name NumPy's array type, built once.
extern const char* const QUERY_DOC;
extern const char* const NEIGHBOR_GRAPH_DOC;

}  // namespace quelm::binding
