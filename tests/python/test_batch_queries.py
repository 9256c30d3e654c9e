"""query and query_quantized: conversions, ordered checks, padding, layouts, recall."""
import math

import numpy as np
import pytest

import quelm

from member_cases import (QUANTIZED_UNSUPPORTED, RELEASED_DATA, SEARCH_DISABLED, build, gaussian,
                          odd_stride_copy, quantized, run_python, unaligned_copy, unit_rows)

MATRIX_TYPE = "numpy.ndarray[float32, ndim=2]"


@pytest.fixture(scope="module")
def index():
    return build(gaussian(300, 8), n_neighbors=10)


@pytest.fixture(scope="module")
def queries():
    return gaussian(40, 8, seed=1)


@pytest.fixture(scope="module")
def graph_only():
    return build(gaussian(100, 8), graph_only=True)


# ---- conversions and the order of the checks ------------------------------------------

@pytest.mark.parametrize("method", ["query", "query_quantized"])
@pytest.mark.parametrize("kwargs, error, text", [
    ({"query_data": np.zeros((2, 8))}, TypeError,
     f"argument 'query_data': 'ndarray' object cannot be converted to '{MATRIX_TYPE}'"),
    ({"query_data": np.zeros(8, np.float32)}, TypeError,
     f"argument 'query_data': 'ndarray' object cannot be converted to '{MATRIX_TYPE}'"),
    ({"query_data": [[0.0] * 8]}, TypeError,
     f"argument 'query_data': 'list' object cannot be converted to '{MATRIX_TYPE}'"),
    ({"k": None}, TypeError, "argument 'k': "),
    ({"k": 2.0}, TypeError, "argument 'k': "),
    ({"k": -1}, OverflowError, None),
    ({"epsilon": "a"}, TypeError, "argument 'epsilon': "),
    # an early conversion error hides a later one
    ({"query_data": [1], "k": -1}, TypeError, "argument 'query_data': "),
])
def test_conversion_errors(index, method, kwargs, error, text):
    arguments = {"query_data": np.zeros((2, 8), np.float32), **kwargs}
    with pytest.raises(error) as raised:
        getattr(index, method)(**arguments)
    assert type(raised.value) is error
    if text is not None:
        assert str(raised.value).startswith(text)
    else:
        assert not str(raised.value).startswith("argument")


def test_matching_errors(index):
    with pytest.raises(TypeError, match=r"^QUELM.query\(\) missing 1 required positional argument: 'query_data'$"):
        index.query()
    with pytest.raises(TypeError, match=r"^QUELM.query\(\) takes from 1 to 3 positional arguments but 4 were given$"):
        index.query(np.zeros((1, 8), np.float32), 1, 0.1, 5)
    with pytest.raises(TypeError, match=r"^QUELM.query_quantized\(\) got an unexpected keyword argument 'K'$"):
        index.query_quantized(np.zeros((1, 8), np.float32), K=1)


@pytest.mark.parametrize("rows", [0, 3])
def test_dimension_error(index, rows):
    with pytest.raises(ValueError) as raised:
        index.query(np.zeros((rows, 3), np.float32))
    assert str(raised.value) == "Query dimension 3 does not match data dimension 8"


def test_graph_only_refuses_after_conversions(graph_only):
    for call in (lambda: graph_only.query(np.zeros((2, 3), np.float32)),
                 lambda: graph_only.query_quantized(np.zeros((2, 8), np.float32), candidate_width=1)):
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == SEARCH_DISABLED
    with pytest.raises(OverflowError):
        graph_only.query(np.zeros((2, 8), np.float32), k=-1)


WIDTH_CASES = [
    # (k, candidate_width, rerank_width, text or None when the rule passes)
    (10, 5, 0, "candidate_width 5 must be at least k (10)"),
    (10, 20, 30, "rerank_width 30 must not exceed candidate_width 20"),
    (10, 20, 5, "rerank_width 5 must be zero or at least k (10)"),
    (10, 0, 10**6, None),
    (10, 20, 0, None),
    (10, 20, 15, None),
    (2**64 - 1, 2**64 - 2, 0, f"candidate_width {2**64 - 2} must be at least k ({2**64 - 1})"),
]


@pytest.mark.parametrize("k, c, r, text", WIDTH_CASES)
def test_width_rule_before_dimension_on_a_plain_index(index, k, c, r, text):
    # A wrong dimension shows that the width rule comes first; an index without
    # quantization refuses every width that passes, after the dimension check.
    with pytest.raises(ValueError) as raised:
        index.query_quantized(np.zeros((1, 3), np.float32), k=k, candidate_width=c, rerank_width=r)
    assert str(raised.value) == (text or "Query dimension 3 does not match data dimension 8")
    if text is None:
        with pytest.raises(ValueError) as refused:
            index.query_quantized(np.zeros((0, 8), np.float32), k=k % 50, candidate_width=c, rerank_width=r)
        assert str(refused.value) == QUANTIZED_UNSUPPORTED


def test_query_quantized_never_prepares():
    fresh = build(gaussian(100, 8))
    with pytest.raises(ValueError):
        fresh.query_quantized(np.zeros((2, 8), np.float32))
    assert fresh.is_prepared is False


# ---- answers -----------------------------------------------------------------------------

def test_empty_batch_prepares_and_has_shape():
    fresh = build(gaussian(100, 8))
    ids, dists = fresh.query(np.zeros((0, 8), np.float32), k=4)
    assert ids.shape == (0, 4) and ids.dtype == np.int32
    assert dists.shape == (0, 4) and dists.dtype == np.float32
    assert fresh.is_prepared is True


def test_k_zero(index, queries):
    ids, dists = index.query(queries, k=0)
    assert ids.shape == (len(queries), 0) and dists.shape == (len(queries), 0)


def test_k_above_n_pads_without_duplicates():
    small = build(gaussian(20, 4), n_neighbors=5)
    ids, dists = small.query(gaussian(7, 4, seed=3), k=30)
    assert ids.shape == (7, 30)
    for row_ids, row_dists in zip(ids, dists):
        found = row_ids[row_ids >= 0]
        assert len(set(found.tolist())) == len(found)
        n = len(found)
        assert (row_ids[n:] == -1).all() and np.isinf(row_dists[n:]).all() and (row_dists[n:] > 0).all()
        assert np.isfinite(row_dists[:n]).all()
        assert (np.diff(row_dists[:n]) >= 0).all()


def test_results_own_their_buffers(index, queries):
    ids, dists = index.query(queries, k=5)
    for array in (ids, dists):
        # a (n, k) view of the 1-D array that owns the engine's buffer through a capsule
        assert array.flags.c_contiguous and array.flags.writeable
        assert array.base.ndim == 1 and type(array.base.base).__name__ == "PyCapsule"
    one_ids, one_dists = index.query_one(queries[0], k=5)
    assert type(one_ids.base).__name__ == type(one_dists.base).__name__ == "PyCapsule"
    assert type(index.query_one_indices(queries[0], k=5).base).__name__ == "PyCapsule"
    expected = ids.copy()
    del one_ids, one_dists  # each result keeps its own buffer alive
    np.testing.assert_array_equal(ids, expected)


def test_repeated_calls_are_identical(index, queries):
    first = index.query(queries, k=7, epsilon=0.2)
    second = index.query(queries, k=7, epsilon=0.2)
    np.testing.assert_array_equal(first[0], second[0])
    np.testing.assert_array_equal(first[1], second[1])


def test_row_zero_equals_query_one(index, queries):
    for n_rows in (1, 3, 12):  # below and above the parallel batch threshold
        ids, dists = index.query(queries[:n_rows], k=6)
        one_ids, one_dists = index.query_one(queries[0], k=6)
        np.testing.assert_array_equal(ids[0], one_ids)
        np.testing.assert_array_equal(dists[0], one_dists)


def layouts(q):
    big = np.zeros((2 * len(q), 2 * q.shape[1]), np.float32)
    big[::2, ::2] = q
    reversed_rows = np.ascontiguousarray(q[::-1])[::-1]
    return {
        "fortran": np.asfortranarray(q),
        "transposed": np.ascontiguousarray(q.T).T,
        "strided": big[::2, ::2],
        "reversed": reversed_rows,
        "odd_stride": odd_stride_copy(q),
        "unaligned": unaligned_copy(q),
    }


@pytest.mark.parametrize("layout", ["fortran", "transposed", "strided", "reversed", "odd_stride", "unaligned"])
def test_layouts_equal_c_copy(index, queries, layout):
    view = layouts(queries)[layout]
    np.testing.assert_array_equal(np.ascontiguousarray(view), queries)
    expected = index.query(np.ascontiguousarray(view), k=5)
    got = index.query(view, k=5)
    np.testing.assert_array_equal(got[0], expected[0])
    np.testing.assert_array_equal(got[1], expected[1])


def test_broadcast_rows_equal_their_copy(index, queries):
    repeated = np.broadcast_to(queries[3], (6, 8))
    assert repeated.strides[0] == 0
    got = index.query(repeated, k=4)
    expected = index.query(np.ascontiguousarray(repeated), k=4)
    np.testing.assert_array_equal(got[0], expected[0])


def brute_force(data, queries, k, metric="euclidean"):
    if metric == "cosine":
        d = 1.0 - (queries @ data.T) / np.outer(np.linalg.norm(queries, axis=1), np.linalg.norm(data, axis=1))
    else:
        d = ((queries[:, None, :].astype(np.float64) - data[None, :, :]) ** 2).sum(-1)
    return np.argsort(d, axis=1, kind="stable")[:, :k]


@pytest.mark.parametrize("metric", ["euclidean", "cosine"])
def test_recall_against_brute_force(metric):
    data = gaussian(2000, 8, seed=11)
    queries = gaussian(100, 8, seed=12)
    index = quelm.QUELM(data, metric=metric)  # every setting at its default
    ids, dists = index.query(queries, k=10)
    truth = brute_force(data, queries, 10, metric)
    recall = np.mean([len(set(a) & set(b)) / 10 for a, b in zip(ids.tolist(), truth.tolist())])
    assert recall >= 0.9
    if metric == "euclidean":
        exact = np.sqrt(((queries[:, None, :] - data[ids]) ** 2).sum(-1))
        np.testing.assert_allclose(dists, exact, rtol=1e-4, atol=1e-4)


def test_normalised_queries_leave_the_input_alone():
    data = unit_rows(200, 8)
    index = build(data, metric="cosine", normalize=True)
    q = gaussian(5, 8, seed=4) * 10
    q[0] = 0
    before = q.copy()
    ids, dists = index.query(q, k=5)
    np.testing.assert_array_equal(q, before)
    unit = (q[1:] / np.linalg.norm(q[1:], axis=1, keepdims=True)).astype(np.float32)
    np.testing.assert_array_equal(index.query(unit, k=5)[0], ids[1:])
    assert ids.shape == (5, 5)


# ---- quantized widths ----------------------------------------------------------------

@pytest.fixture(scope="module")
def released():
    return quantized("int8", retain_fp32_data=False)


@pytest.mark.parametrize("c, r, answers", [
    (0, 15, False), (0, 10, True), (0, 0, True),
    (20, 10, False), (20, 20, False), (20, 0, True),
])
def test_released_data(released, c, r, answers):
    q = unit_rows(4, 8, seed=5)
    for rows in (q, q[:0]):
        if answers:
            ids, _ = released.query_quantized(rows, k=10, candidate_width=c, rerank_width=r)
            assert ids.shape == (len(rows), 10)
        else:
            with pytest.raises(ValueError) as raised:
                released.query_quantized(rows, k=10, candidate_width=c, rerank_width=r)
            assert str(raised.value) == RELEASED_DATA


@pytest.mark.parametrize("mode", ["int8", "sq8u", "sq8p"])
def test_stored_widths_equal_explicit_ones(mode):
    index = quantized(mode, quantized_candidate_width=24, quantized_rerank_width=12)
    q = unit_rows(9, 8, seed=6)
    plain = index.query(q, k=10, epsilon=0.15)
    explicit = index.query_quantized(q, k=10, epsilon=0.15, candidate_width=24, rerank_width=12)
    np.testing.assert_array_equal(plain[0], explicit[0])
    np.testing.assert_array_equal(plain[1], explicit[1])
    np.testing.assert_array_equal(plain[0][0], index.query_one(q[0], k=10, epsilon=0.15)[0])


@pytest.mark.parametrize("options, k, text, usable_k", [
    ({"quantized_candidate_width": 8, "quantized_rerank_width": 0}, 10,
     "candidate_width 8 must be at least k (10)", 8),
    ({"quantized_candidate_width": 30, "quantized_rerank_width": 5}, 10,
     "rerank_width 5 must be zero or at least k (10)", 5),
    ({"quantized_candidate_width": 30, "quantized_rerank_width": 20, "retain_fp32_data": False}, 10,
     RELEASED_DATA, None),
    ({"quantized_candidate_width": 0, "quantized_rerank_width": 12, "retain_fp32_data": False}, 10,
     RELEASED_DATA, 12),
])
def test_stored_widths_that_cannot_serve_k_are_refused(options, k, text, usable_k):
    # Refused before the search with the stored widths filled in; the object stays usable.
    index = quantized("int8", **options)
    q = unit_rows(3, 8, seed=8)
    calls = [lambda: index.query(q, k=k), lambda: index.query_one(q[0], k=k),
             lambda: index.query_one_indices(q[0], k=k)]
    for _ in range(2):
        for call in calls:
            with pytest.raises(ValueError) as raised:
                call()
            assert str(raised.value) == text
    if usable_k is not None:
        ids, _ = index.query(q, k=usable_k)
        np.testing.assert_array_equal(index.query_one_indices(q[0], k=usable_k), ids[0])
    ids, _ = index.query_quantized(q, k=k, candidate_width=0, rerank_width=0)
    np.testing.assert_array_equal(index.query_one_indices_quantized(q[0], k=k), ids[0])


def test_huge_k_is_a_memory_error():
    run_python("""
        import numpy as np
        from member_cases import build, gaussian, unit_rows
        for index in (build(gaussian(50, 4)), build(unit_rows(50, 4), metric="cosine", normalize=True)):
            q = gaussian(10, 4, seed=1)
            for call in (lambda: index.query(q, k=2**40), lambda: index.query(q, k=2**62),
                         lambda: index.query(q[:1], k=2**61), lambda: index.query_one(q[0], k=2**62),
                         lambda: index.query_one_indices(q[0], k=2**40)):
                try:
                    call()
                except MemoryError:
                    pass
                else:
                    raise AssertionError("no MemoryError")
            ids, _ = index.query(q, k=3)
            assert ids.shape == (10, 3)
            one, _ = index.query_one(q[0], k=3)
            assert (one == ids[0]).all()
            assert index.query_one_indices(q[1], k=3).tolist() == ids[1].tolist()
        print("ok")
    """)


def test_empty_index_pads():
    out = run_python("""
        import numpy as np, math
        import quelm
        for options in ({}, {"metric": "cosine", "normalize": True},
                        {"metric": "cosine", "normalize": True, "cosine_distance_mode": "sq8p"}):
            index = quelm.QUELM(np.zeros((0, 4), np.float32), **options)
            ids, dists = index.query(np.ones((3, 4), np.float32), k=5)
            assert ids.shape == (3, 5) and (ids == -1).all() and np.isinf(dists).all()
            one_ids, one_dists = index.query_one(np.ones(4, np.float32), k=2)
            assert one_ids.tolist() == [-1, -1] and np.isinf(one_dists).all()
            assert index.query_one_indices(np.ones(4, np.float32), k=2).tolist() == [-1, -1]
            if "cosine_distance_mode" in options:
                q = index.query_one_indices_quantized(np.ones(4, np.float32), k=2, candidate_width=4)
                assert q.tolist() == [-1, -1]
        print("ok")
    """)
    assert out.strip() == "ok"


# ---- quantized answers on unusual data -------------------------------------------------

def test_rerank_never_reports_inf_or_nan_rows_first():
    # An all-inf row has a NaN exact distance to a query of mixed signs (inf - inf, a NaN
    # with the sign bit set on x86); a NaN row has a NaN distance to every query. The
    # rerank must rank both after every number, as the float32 path does.
    data = unit_rows(400, 16, seed=11)
    data[17] = np.inf
    data[251] = np.nan
    index = quantized("int8", data=data, input_normalized=True)
    q = unit_rows(20, 16, seed=12)
    ids, dists = index.query_quantized(q, k=10, candidate_width=400, rerank_width=400)
    ordinary = np.delete(np.arange(400), [17, 251])
    exact = 1.0 - q.astype(np.float64) @ data[ordinary].astype(np.float64).T
    for row_ids, row_d, best in zip(ids, dists, exact.min(axis=1)):
        assert not np.isin(row_ids, [17, 251]).any(), row_ids
        assert not np.isnan(row_d).any() and (np.diff(row_d) >= 0).all(), row_d
        assert abs(row_d[0] - best) < 1e-5


@pytest.mark.parametrize("mode", ["int8", "sq8u", "sq8p"])
def test_quantized_distances_are_exact_past_the_32_bit_code_sums(mode):
    # Rows of equal-magnitude values code to +-127 everywhere, so at this width the code
    # sums (the squared norms and the dot products) pass 2^31. Row k flips the first
    # k/8 of the base signs: its cosine distance to row 0 is k/4.
    dim = 140_000
    base = np.where(np.random.default_rng(4).random(dim) < 0.5, -1.0, 1.0)
    rows = []
    for k in range(6):
        r = base.copy()
        r[: k * dim // 8] *= -1
        rows.append(r / math.sqrt(dim))
    data = np.array(rows, np.float32)
    index = quantized(mode, data=data, n_neighbors=5, input_normalized=True)
    ids, dists = index.query_quantized(data[:1], k=6, epsilon=10.0)
    assert ids[0].tolist() == [0, 1, 2, 3, 4, 5]
    # The query's own float32 normalisation over 140000 values leaves it about 5e-4 short
    # of unit length, which sq8p keeps; a wrapped sum would be off by far more.
    np.testing.assert_allclose(dists[0], [0.0, 0.25, 0.5, 0.75, 1.0, 1.25], atol=1e-3)
