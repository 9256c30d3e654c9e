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
}


def test_member_order_and_signatures():
    members = [name for name in vars(quelm.QUELM) if not name.startswith("__")]
    assert members == list(METHODS) + ["search_graph", "is_prepared", "neighbor_graph", "build_stats"]
    for name, signature in METHODS.items():
        assert str(inspect.signature(getattr(quelm.QUELM, name))) == signature
    for name, doc in ATTRIBUTES.items():
        assert getattr(quelm.QUELM, name).__doc__ == doc
    assert quelm.QUELM.query.__doc__.splitlines()[:6] == [
        "Query for nearest neighbors.", "", "Parameters", "----------", "query_data : numpy.ndarray",
        "    2D array of shape (n_queries, n_features) containing query points."]
    assert quelm.QUELM.neighbor_graph.__doc__.endswith("containing neighbor distances.")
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
