"""The members as the class registers them: order, text signatures, docs, read-only attributes."""
import inspect

import numpy as np
import pytest

import quelm
from member_cases import build, gaussian

METHODS = {
    "query": "(self, /, query_data, k=10, epsilon=0.1)",
    "query_quantized": "(self, /, query_data, k=10, epsilon=0.1, candidate_width=0, rerank_width=0)",
    "query_one": "(self, /, query, k=10, epsilon=0.1)",
    "query_one_indices": "(self, /, query, k=10, epsilon=0.1)",
    "query_one_indices_quantized": "(self, /, query, k=10, epsilon=0.1, candidate_width=0, rerank_width=0)",
    "storage_info": "(self, /)",
    "prepare": "(self, /)",
    "export_search_tree": "(self, /)",
}
ATTRIBUTES = {
    "search_graph": "Export current search graph in CSR format.",
    "is_prepared": "Whether query search structures have been prepared.",
    "build_stats": "Return construction phase timings in seconds.",
    # names NumPy's array type bare, where query's doc writes "numpy.ndarray"
    "neighbor_graph": "Get the computed neighbor graph.\n\nReturns\n-------\n"
                      "indices : ndarray\n"
                      "    2D array of shape (n_samples, n_neighbors) containing neighbor indices.\n"
                      "distances : ndarray\n"
                      "    2D array of shape (n_samples, n_neighbors) containing neighbor distances.",
}


def test_member_order_and_signatures():
    members = [name for name in vars(quelm.QUELM) if not name.startswith("__")]
    assert members == list(METHODS) + ["search_graph", "is_prepared", "neighbor_graph", "build_stats"]
    for name, signature in METHODS.items():
        assert str(inspect.signature(getattr(quelm.QUELM, name))) == signature
    for name, doc in ATTRIBUTES.items():
        assert getattr(quelm.QUELM, name).__doc__ == doc
    assert quelm.QUELM.query.__doc__ == "\n".join([
        "Query for nearest neighbors.", "", "Parameters", "----------", "query_data : numpy.ndarray",
        "    2D array of shape (n_queries, n_features) containing query points.",
        "k : int, default=10", "    Number of neighbors to return.",
        "epsilon : float, default=0.1",
        "    Search expansion factor. Larger values give more accurate results", "    but slower queries.",
        "", "Returns", "-------",
        "indices : numpy.ndarray", "    2D array of shape (n_queries, k) containing neighbor indices.",
        "distances : numpy.ndarray", "    2D array of shape (n_queries, k) containing distances to neighbors."])
    assert quelm.QUELM.prepare.__doc__ == "Build query search structures. This method is idempotent."


def test_methods_without_arguments_refuse_them():
    index = build(gaussian(50, 4))
    for name in ("storage_info", "prepare", "export_search_tree"):
        with pytest.raises(TypeError):
            getattr(index, name)(1)
    for name in ("search_graph", "is_prepared", "neighbor_graph", "build_stats"):
        with pytest.raises(AttributeError):
            setattr(index, name, None)
    assert index.query(np.zeros((1, 4), np.float32), 2)[0].shape == (1, 2)
