"""query_one, query_one_indices and query_one_indices_quantized."""
import numpy as np
import pytest

from member_cases import (NOT_CONTIGUOUS, QUANTIZED_UNSUPPORTED, RELEASED_DATA, SEARCH_DISABLED, build,
                          gaussian, quantized, unaligned_copy, unit_rows)

VECTOR_TYPE = "numpy.ndarray[float32, ndim=1]"
METHODS = ["query_one", "query_one_indices", "query_one_indices_quantized"]


@pytest.fixture(scope="module")
def index():
    return build(gaussian(300, 8), n_neighbors=10)


@pytest.fixture(scope="module")
def cosine():
    return build(unit_rows(300, 8), metric="cosine", normalize=True)


@pytest.fixture(scope="module")
def graph_only():
    return build(gaussian(100, 8), graph_only=True)


def ids_of(result):
    return result[0] if isinstance(result, tuple) else result


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("query, error, text", [
    (np.zeros((1, 8), np.float32), TypeError, f"argument 'query': 'ndarray' object cannot be converted to '{VECTOR_TYPE}'"),
    (np.zeros(8), TypeError, f"argument 'query': 'ndarray' object cannot be converted to '{VECTOR_TYPE}'"),
    ([0.0] * 8, TypeError, f"argument 'query': 'list' object cannot be converted to '{VECTOR_TYPE}'"),
    (np.zeros(7, np.float32), ValueError, "Query dimension 7 does not match data dimension 8"),
    (np.zeros(16, np.float32)[::2], TypeError, NOT_CONTIGUOUS),
    (np.zeros(8, np.float32)[::-1], TypeError, NOT_CONTIGUOUS),
    # the dimension is checked before the layout
    (np.zeros(14, np.float32)[::2], ValueError, "Query dimension 7 does not match data dimension 8"),
])
def test_query_checks(index, method, query, error, text):
    with pytest.raises(error) as raised:
        getattr(index, method)(query)
    assert type(raised.value) is error and str(raised.value) == text


@pytest.mark.parametrize("method", METHODS)
def test_argument_errors(index, method):
    q = np.zeros(8, np.float32)
    with pytest.raises(OverflowError) as negative:
        getattr(index, method)(q, k=-1)
    assert not str(negative.value).startswith("argument")
    with pytest.raises(TypeError, match=r"^argument 'k': "):
        getattr(index, method)(q, k=2.5)
    with pytest.raises(TypeError, match=r"^argument 'epsilon': "):
        getattr(index, method)(q, epsilon="x")
    with pytest.raises(TypeError, match=rf"^QUELM.{method}\(\) missing 1 required positional argument: 'query'$"):
        getattr(index, method)()
    if method.endswith("quantized"):  # converted, then refused by an index without quantization
        with pytest.raises(ValueError, match=f"^{QUANTIZED_UNSUPPORTED}$"):
            getattr(index, method)(q, 3, 1, 0, 0)
    else:
        getattr(index, method)(q, 3, 1)  # epsilon given as an int


@pytest.mark.parametrize("method", METHODS)
def test_graph_only_refuses_every_query(graph_only, method):
    for query in (np.zeros(3, np.float32), np.zeros(16, np.float32)[::2]):
        with pytest.raises(ValueError) as raised:
            getattr(graph_only, method)(query, candidate_width=5) if method.endswith("quantized") \
                else getattr(graph_only, method)(query)
        assert str(raised.value) == SEARCH_DISABLED
    with pytest.raises(TypeError, match="^argument 'query': "):
        getattr(graph_only, method)([0.0] * 8)


def test_quantized_method_on_a_plain_index(index):
    q = np.zeros(8, np.float32)
    with pytest.raises(ValueError) as width:
        index.query_one_indices_quantized(np.zeros(3, np.float32), k=10, candidate_width=5)
    assert str(width.value) == "candidate_width 5 must be at least k (10)"
    with pytest.raises(ValueError) as dimension:
        index.query_one_indices_quantized(np.zeros(3, np.float32), k=10, candidate_width=20)
    assert str(dimension.value) == "Query dimension 3 does not match data dimension 8"
    with pytest.raises(ValueError) as refused:
        index.query_one_indices_quantized(q, k=10, candidate_width=20, rerank_width=10)
    assert str(refused.value) == QUANTIZED_UNSUPPORTED


def test_k_zero_and_padding():
    small = build(gaussian(20, 4), n_neighbors=5)
    q = gaussian(1, 4, seed=2)[0]
    ids, dists = small.query_one(q, k=0)
    assert ids.shape == (0,) and dists.shape == (0,) and ids.dtype == np.int32 and dists.dtype == np.float32
    assert small.query_one_indices(q, k=0).shape == (0,)
    ids, dists = small.query_one(q, k=25)
    found = ids[ids >= 0]
    assert len(set(found.tolist())) == len(found) and (ids[len(found):] == -1).all()
    assert np.isinf(dists[len(found):]).all()


@pytest.mark.parametrize("fixture", ["index", "cosine"])
def test_agreement(request, fixture):
    index = request.getfixturevalue(fixture)
    queries = gaussian(12, 8, seed=3)
    batch_ids, batch_dists = index.query(queries, k=8, epsilon=0.3)
    for i, q in enumerate(queries):
        ids, dists = index.query_one(q, k=8, epsilon=0.3)
        assert ids.dtype == np.int32 and dists.dtype == np.float32 and ids.shape == (8,)
        np.testing.assert_array_equal(index.query_one_indices(q, k=8, epsilon=0.3), ids)
        again = index.query_one(q, k=8, epsilon=0.3)
        np.testing.assert_array_equal(again[0], ids)
        np.testing.assert_array_equal(again[1], dists)
        if i == 0:
            np.testing.assert_array_equal(batch_ids[0], ids)
            np.testing.assert_array_equal(batch_dists[0], dists)


@pytest.mark.parametrize("fixture", ["index", "cosine"])
def test_unaligned_query_equals_aligned(request, fixture):
    index = request.getfixturevalue(fixture)
    q = gaussian(1, 8, seed=9)[0]
    odd = unaligned_copy(q)
    for method in METHODS[:2]:
        np.testing.assert_array_equal(ids_of(getattr(index, method)(odd, k=6)),
                                      ids_of(getattr(index, method)(q, k=6)))


def test_normalisation_leaves_the_query_alone(cosine):
    q = gaussian(1, 8, seed=5)[0] * 7
    before = q.copy()
    ids, dists = cosine.query_one(q, k=5)
    np.testing.assert_array_equal(q, before)
    unit = (q / np.linalg.norm(q)).astype(np.float32)
    np.testing.assert_array_equal(cosine.query_one(unit, k=5)[0], ids)
    zeros = np.zeros(8, np.float32)
    cosine.query_one(zeros, k=5)
    assert (zeros == 0).all()


def test_first_single_query_prepares():
    for method in ("query_one", "query_one_indices"):
        fresh = build(gaussian(80, 8))
        getattr(fresh, method)(np.zeros(8, np.float32), k=3)
        assert fresh.is_prepared is True
    fresh = build(gaussian(80, 8))
    with pytest.raises(ValueError):
        fresh.query_one_indices_quantized(np.zeros(8, np.float32))
    assert fresh.is_prepared is False


def test_released_data_single():
    index = quantized("int8", retain_fp32_data=False)
    q = unit_rows(1, 8, seed=4)[0]
    assert index.query_one_indices_quantized(q, k=10).shape == (10,)
    with pytest.raises(ValueError) as raised:
        index.query_one_indices_quantized(q, k=10, candidate_width=20, rerank_width=10)
    assert str(raised.value) == RELEASED_DATA


@pytest.mark.parametrize("mode", ["int8", "sq8u", "sq8p"])
def test_quantized_single_equals_batch_row(mode):
    index = quantized(mode)
    q = unit_rows(6, 8, seed=10)
    for c, r in ((0, 0), (20, 0), (20, 15), (0, 25)):
        batch, _ = index.query_quantized(q, k=10, candidate_width=c, rerank_width=r)
        for i in range(len(q)):
            np.testing.assert_array_equal(
                index.query_one_indices_quantized(q[i], k=10, candidate_width=c, rerank_width=r), batch[i])
