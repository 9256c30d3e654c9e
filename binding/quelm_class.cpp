/*
 * Defines the static QUELM type. __new__ converts the arguments and builds the index handle, then
 * allocates the object and gives it the handle; dealloc deletes that handle before the object's
 * memory is freed. The type object is filled in from the member tables and the class doc on the
 * first request, then made ready, and every later request returns the same object.
 */
#include "quelm_class.hpp"

#include <memory>
#include <string>

#include "construct_index.hpp"
#include "constructor_arguments.hpp"
#include "exception_mapping.hpp"
#include "index_handle.hpp"
#include "python_error.hpp"
#include "quelm_members.hpp"

namespace quelm::binding {

namespace {

constexpr const char* CLASS_DOCSTRING = R"(NNDescent index for approximate nearest neighbor search.

This is the main class for building and querying k-NN graphs.

Parameters
----------
data : numpy.ndarray
    2-D array of shape (n_samples, n_features) with the data points.
metric : str, default='euclidean'
    The distance metric, such as 'euclidean', 'l2', 'cosine', 'inner_product'
    or 'dot'.
n_neighbors : int, default=30
    Number of neighbors to compute.
n_trees : int, optional
    Number of random projection trees to build.
leaf_size : int, optional
    Maximum leaf size of the trees.
max_candidates : int, optional
    Maximum number of candidates per iteration.
n_iters : int, optional
    Number of NN-descent iterations.
delta : float, default=0.001
    The convergence threshold.
random_state : int, optional
    Random seed for reproducibility.
verbose : bool, default=False
    Whether to print progress information.
n_jobs : int, optional
    The maximum number of worker threads for this index: -1 for all available
    cores, a positive value for an exact thread count. When omitted, the index
    uses the process's shared worker pool.

Attributes
----------
neighbor_graph : tuple of (indices, distances)
    The k-NN graph as a tuple of 2-D arrays.

Examples
--------
>>> from quelm import QUELM
>>> import numpy as np
>>> data = np.random.randn(1000, 128).astype(np.float32)
>>> index = QUELM(data, n_neighbors=15)
>>> indices, distances = index.query(data[:10], k=5)
)";

PyObject* quelm_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
    return guarded_entry([&] {
        // The handle is built before the object is allocated, so a failed construction leaves no
        // partly built instance, and unique_ptr frees the handle if tp_alloc then fails.
        std::unique_ptr<IndexHandle> handle = construct_index(convert_constructor_arguments(args, kwargs));
        OwnedRef object = OwnedRef::checked(cls->tp_alloc(cls, 0));
        // Ownership passes to the object only after allocation has succeeded; from here on
        // quelm_dealloc deletes the handle.
        reinterpret_cast<QuelmObject*>(object.get())->handle = handle.release();
        return object;
    });
}

void quelm_dealloc(PyObject* self) {
    // The handle's members go backend first, then the query scratch, then the pool.
    delete reinterpret_cast<QuelmObject*>(self)->handle;
    // Cleared so that the object keeps no pointer to the deleted handle.
    reinterpret_cast<QuelmObject*>(self)->handle = nullptr;
    Py_TYPE(self)->tp_free(self);
}

// Zero-initialised; the object header is filled when the type is made ready.
PyTypeObject quelm_type_object;
// Set only after PyType_Ready has succeeded, so a failed attempt fills in and readies the type
// again on the next call.
bool quelm_type_ready = false;

}  // namespace

const char* quelm_class_doc() {
    // The layout CPython reads for __text_signature__: the name and signature, a line "--", a
    // blank line, then the doc; the static string keeps the buffer that tp_doc points to alive.
    static const std::string doc = std::string("QUELM") + QUELM_TEXT_SIGNATURE + "\n--\n\n" + CLASS_DOCSTRING;
    return doc.c_str();
}

PyTypeObject* quelm_type() {
    if (quelm_type_ready) return &quelm_type_object;
    PyTypeObject& type = quelm_type_object;
    // The static object starts as all zeros, so its reference count and metatype have to be set by
    // hand before PyType_Ready.
    Py_SET_REFCNT(&type, 1);
    Py_SET_TYPE(&type, &PyType_Type);
    // No module prefix in the name, as the class is shown and pickled by this name.
    type.tp_name = "QUELM";
    type.tp_basicsize = sizeof(QuelmObject);
    type.tp_itemsize = 0;
    type.tp_dealloc = quelm_dealloc;
    type.tp_flags = Py_TPFLAGS_DEFAULT;  // no Py_TPFLAGS_BASETYPE: not subclassable
    type.tp_doc = quelm_class_doc();
    type.tp_methods = quelm_method_table();
    type.tp_getset = quelm_getset_table();
    type.tp_new = quelm_new;
    if (PyType_Ready(&type) < 0) throw_current_python_error();
    quelm_type_ready = true;
    return &type;
}

}  // namespace quelm::binding
