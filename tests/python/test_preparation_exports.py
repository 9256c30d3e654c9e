"""prepare(), is_prepared, search_graph, neighbor_graph and export_search_tree()."""
import math

import numpy as np
import pytest

from member_cases import NO_TREE, SEARCH_DISABLED, build, gaussian, quantized, unit_rows

Q8 = np.zeros(8, np.float32)
QM = np.zeros((2, 8), np.float32)

# (member, whether it prepares a fresh index of a plain metric)
MEMBERS = [
    ("neighbor_graph", lambda i: i.neighbor_graph, False),
    ("build_stats", lambda i: i.build_stats, False),
    ("storage_info", lambda i: i.storage_info(), False),
    ("is_prepared", lambda i: i.is_prepared, False),
    ("query_quantized", lambda i: i.query_quantized(QM), False),
    ("query_one_indices_quantized", lambda i: i.query_one_indices_quantized(Q8), False),
    ("prepare", lambda i: i.prepare(), True),
    ("query", lambda i: i.query(QM), True),
    ("query_one", lambda i: i.query_one(Q8), True),
    ("query_one_indices", lambda i: i.query_one_indices(Q8), True),
    ("search_graph", lambda i: i.search_graph, True),
    ("export_search_tree", lambda i: i.export_search_tree(), True),
]


@pytest.mark.parametrize("name, use, prepares", MEMBERS, ids=[m[0] for m in MEMBERS])
def test_is_prepared_turns_true_exactly_on_preparing_members(name, use, prepares):
    index = build(gaussian(120, 8))
    assert index.is_prepared is False
    try:
        use(index)
    except ValueError:
        assert not prepares
    assert index.is_prepared is prepares


def test_prepare_is_idempotent():
    index = build(gaussian(120, 8))
    assert index.prepare() is None
    stats = index.build_stats
    assert index.prepare() is None
    assert index.is_prepared is True
    assert index.build_stats == stats  # the second call did no work


def test_readers_on_other_kinds():
    q = quantized("int8")
    assert q.is_prepared is True and q.prepare() is None
    g = build(gaussian(60, 8), graph_only=True)
    assert g.is_prepared is False
    for use in (lambda: g.prepare(), lambda: g.search_graph, lambda: g.export_search_tree()):
        with pytest.raises(ValueError) as raised:
            use()
        assert str(raised.value) == SEARCH_DISABLED
    ids, dists = g.neighbor_graph
    assert ids.shape == (60, 10) and dists.shape == (60, 10)
    assert g.is_prepared is False


def check_csr(offsets, neighbors, n_points):
    assert offsets.dtype == np.int32 and neighbors.dtype == np.int32
    assert offsets.shape == (n_points + 1,) and offsets[0] == 0
    assert (np.diff(offsets) >= 0).all() and offsets[-1] == len(neighbors)
    assert ((neighbors >= 0) & (neighbors < n_points)).all()


@pytest.mark.parametrize("options", [
    {"metric": "euclidean"}, {"metric": "sqeuclidean"}, {"metric": "inner_product"}, {"metric": "dot"},
    {"metric": "cosine", "normalize": True, "cosine_distance_mode": "int8"},
], ids=lambda o: o.get("cosine_distance_mode", o["metric"]))
def test_search_graph_is_a_valid_csr(options):
    data = unit_rows(150, 8) if options["metric"] != "euclidean" else gaussian(150, 8)
    index = build(data, **options)
    offsets, neighbors, floor = index.search_graph
    check_csr(offsets, neighbors, 150)
    assert isinstance(floor, float) and not math.isnan(floor)
    again = index.search_graph
    np.testing.assert_array_equal(again[0], offsets)
    np.testing.assert_array_equal(again[1], neighbors)
    assert again[2] == floor or (math.isinf(floor) and math.isinf(again[2]))


def test_neighbor_graph_unchanged_by_preparation():
    data = gaussian(200, 8)
    index = build(data, n_neighbors=12)
    before = index.neighbor_graph
    assert index.is_prepared is False
    index.prepare()
    after = index.neighbor_graph
    np.testing.assert_array_equal(before[0], after[0])
    np.testing.assert_array_equal(before[1], after[1])
    ids, dists = before
    assert ids.shape == (200, 12) and ids.dtype == np.int32 and dists.dtype == np.float32
    exact = np.sqrt(((data[:, None, :] - data[ids]) ** 2).sum(-1))
    np.testing.assert_allclose(dists, exact, rtol=1e-4, atol=1e-4)
    assert (np.diff(dists, axis=1) >= 0).all()


@pytest.mark.parametrize("metric, empty_distance", [
    ("euclidean", math.inf), ("sqeuclidean", math.inf), ("dot", 1.0), ("inner_product", 0.0),
])
def test_empty_neighbor_slots(metric, empty_distance):
    index = build(unit_rows(5, 4), metric=metric, n_neighbors=8)
    ids, dists = index.neighbor_graph
    assert ids.shape == (5, 8)
    empty = ids == -1
    assert empty.any()
    assert (dists[empty] == empty_distance).all()


@pytest.mark.parametrize("options", [{}, {"metric": "cosine"}, {"n_trees": 3, "n_search_trees": 2}])
def test_export_search_tree(options):
    n = 257
    data = gaussian(n, 6)
    index = build(data, leaf_size=20, **options)
    hyperplanes, offsets, children, leaves = index.export_search_tree()
    nodes = len(offsets)
    assert hyperplanes.shape == (nodes, 6) and hyperplanes.dtype == np.float32
    assert offsets.dtype == np.float32 and children.shape == (nodes, 2) and children.dtype == np.int32
    assert leaves.dtype == np.int32 and sorted(leaves.tolist()) == list(range(n))
    covered = []
    for node in range(nodes):
        left, right = children[node]
        if left <= 0:
            start, end = -left, -right
            assert 0 <= start <= end <= len(leaves)
            covered.extend(range(start, end))
        else:
            assert node < left < nodes and node < right < nodes
    assert sorted(covered) == list(range(len(leaves)))


@pytest.mark.parametrize("make", [
    lambda: build(gaussian(100, 8), n_search_trees=0),
    lambda: quantized("int8", tree_quantization="int8"),
], ids=["no_search_trees", "int8_trees"])
def test_no_tree_error(make):
    index = make()
    with pytest.raises(ValueError) as raised:
        index.export_search_tree()
    assert str(raised.value) == NO_TREE
    assert index.is_prepared is True
    assert index.query(np.zeros((1, 8), np.float32), k=3)[0].shape == (1, 3)


def test_quantized_exports():
    index = quantized("sq8p")
    offsets, neighbors, floor = index.search_graph
    check_csr(offsets, neighbors, 300)
    hyperplanes, _, _, leaves = index.export_search_tree()
    assert hyperplanes.shape[1] == 8 and sorted(leaves.tolist()) == list(range(300))
