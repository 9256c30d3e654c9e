"""The module's benchmark functions against plain NumPy and Python models."""
import inspect
import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quelm

F32_MAX = float(np.finfo(np.float32).max)


def i32(values):
    return np.array(values, dtype=np.int32)


def f32(values):
    return np.array(values, dtype=np.float32)


def same_bits(a, b):
    a = np.asarray(a, dtype=np.float32)
    b = np.asarray(b, dtype=np.float32)
    return a.shape == b.shape and a.view(np.uint32).tolist() == b.view(np.uint32).tolist()


def run_isolated(body):
    """Runs `body` in a fresh interpreter (an internal failure must leave it alive;
    if it did not, only the child dies). Returns the child's stdout lines and stderr."""
    script = "import numpy as np\nimport quelm\n" + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines(), done.stderr


# ---- registration -----------------------------------------------------------------------

SIGNATURES = {
    "benchmark_heap_push": "(n_vertices, k, max_candidates, n_iters, test_indices, test_priorities)",
    "benchmark_candidate_building": "(graph_indices, graph_distances, graph_flags, max_candidates)",
    "benchmark_distances": '(data, pairs_i, pairs_j, metric="sqeuclidean")',
    "benchmark_quantized_distances_u8": "(data, pairs_i, pairs_j)",
    "benchmark_quantized_angular_i8": "(data, inv_norms, pairs_i, pairs_j, transformed=True)",
}

DOCS = {
    "benchmark_heap_push": "Benchmark heap push operations.\n\nThis function simulates the heap push "
                           "operations that occur during\ncandidate building in NN-Descent.",
    "benchmark_candidate_building": "Benchmark candidate building from a graph.\n\nTakes graph indices, "
                                    "distances, and flags, builds candidate sets.\nReturns tuple of "
                                    "(new_candidates, old_candidates).",
    "benchmark_distances": "Benchmark distance computations.\n\nComputes distances for given pairs.",
    "benchmark_quantized_distances_u8": "Benchmark quantized u8 squared-euclidean distances.\n\nQuantizes "
                                        "all data vectors to u8 once per call, then computes distances\n"
                                        "between float queries (from pairs_i) and quantized vectors (from "
                                        "pairs_j).",
    "benchmark_quantized_angular_i8": "Benchmark candidate distances on data already symmetrically "
                                      "quantized to\nsigned int8. Dataset quantization is intentionally "
                                      "outside this call.",
}


def test_functions_are_registered_in_order_with_docs_and_signatures():
    names = list(SIGNATURES)
    assert quelm.__all__[-5:] == names
    assert quelm.__all__.index("simd_info") < quelm.__all__.index(names[0])
    for name in names:
        function = getattr(quelm, name)
        assert function.__text_signature__ == SIGNATURES[name]
        assert function.__doc__ == DOCS[name]
        assert list(inspect.signature(function).parameters) == \
            [p.split("=")[0] for p in SIGNATURES[name][1:-1].split(", ")]


DATA = np.arange(12, dtype=np.float32).reshape(4, 3)
PAIRS = i32([0, 1])


@pytest.mark.parametrize("call, error, text", [
    (lambda: quelm.benchmark_distances(), TypeError,
     "benchmark_distances() missing 3 required positional arguments: 'data', 'pairs_i', and 'pairs_j'"),
    (lambda: quelm.benchmark_distances(DATA, PAIRS, PAIRS, "l2", 5), TypeError,
     "benchmark_distances() takes from 3 to 4 positional arguments but 5 were given"),
    (lambda: quelm.benchmark_distances(DATA, PAIRS, PAIRS, Metric="l2"), TypeError,
     "benchmark_distances() got an unexpected keyword argument 'Metric'"),
    (lambda: quelm.benchmark_distances(DATA, PAIRS, PAIRS, data=DATA), TypeError,
     "benchmark_distances() got multiple values for argument 'data'"),
    (lambda: quelm.benchmark_quantized_distances_u8(DATA, PAIRS, PAIRS, PAIRS), TypeError,
     "benchmark_quantized_distances_u8() takes 3 positional arguments but 4 were given"),
    (lambda: quelm.benchmark_quantized_angular_i8(DATA), TypeError,
     "benchmark_quantized_angular_i8() missing 3 required positional arguments: 'inv_norms', 'pairs_i', "
     "and 'pairs_j'"),
    (lambda: quelm.benchmark_heap_push(1, 2, 3, 4, PAIRS), TypeError,
     "benchmark_heap_push() missing 1 required positional argument: 'test_priorities'"),
    (lambda: quelm.benchmark_candidate_building(graph_indices=DATA), TypeError,
     "benchmark_candidate_building() missing 3 required positional arguments: 'graph_distances', "
     "'graph_flags', and 'max_candidates'"),
    # conversion, in parameter order, named; the first failure hides later ones
    (lambda: quelm.benchmark_distances([[1.0]], PAIRS, None), TypeError,
     "argument 'data': 'list' object cannot be converted to 'numpy.ndarray[float32, ndim=2]'"),
    (lambda: quelm.benchmark_distances(DATA.astype(np.float64), PAIRS, PAIRS), TypeError,
     "argument 'data': 'ndarray' object cannot be converted to 'numpy.ndarray[float32, ndim=2]'"),
    (lambda: quelm.benchmark_distances(DATA, PAIRS.astype(np.int64), PAIRS), TypeError,
     "argument 'pairs_i': 'ndarray' object cannot be converted to 'numpy.ndarray[int32, ndim=1]'"),
    (lambda: quelm.benchmark_distances(DATA, PAIRS, PAIRS.reshape(1, 2)), TypeError,
     "argument 'pairs_j': 'ndarray' object cannot be converted to 'numpy.ndarray[int32, ndim=1]'"),
    # the metric is converted before any layout check
    (lambda: quelm.benchmark_distances(DATA[:, ::2], PAIRS, PAIRS, None), TypeError,
     "argument 'metric': 'NoneType' object cannot be converted to 'str'"),
    (lambda: quelm.benchmark_distances(DATA[:, ::2], PAIRS, PAIRS, metric=5), TypeError,
     "argument 'metric': 'int' object cannot be converted to 'str'"),
    (lambda: quelm.benchmark_quantized_angular_i8(np.zeros((2, 2), np.int16), f32([1, 1])[::-1], PAIRS, PAIRS),
     TypeError, "argument 'data': 'ndarray' object cannot be converted to 'numpy.ndarray[int8, ndim=2]'"),
    (lambda: quelm.benchmark_quantized_angular_i8(np.zeros((2, 2), np.float32), f32([1, 1]), PAIRS, PAIRS),
     TypeError, "argument 'data': 'ndarray' object cannot be converted to 'numpy.ndarray[int8, ndim=2]'"),
    (lambda: quelm.benchmark_quantized_angular_i8(np.zeros((2, 2), np.int8), f32([1, 1]), PAIRS, PAIRS, 1),
     TypeError, "argument 'transformed': 'int' object cannot be converted to 'bool'"),
    (lambda: quelm.benchmark_heap_push(1, 1, 1, 1, PAIRS.reshape(1, 2), np.zeros((1, 1, 2), np.float32)),
     TypeError, "argument 'test_priorities': 'ndarray' object cannot be converted to "
                "'numpy.ndarray[float32, ndim=4]'"),
    (lambda: quelm.benchmark_heap_push(1, 2.0, 1, 1, PAIRS, PAIRS), TypeError,
     "argument 'k': 'float' object cannot be interpreted as an integer"),
    (lambda: quelm.benchmark_heap_push(1, -1, 1, 1, PAIRS, PAIRS), OverflowError, None),
    (lambda: quelm.benchmark_candidate_building(np.zeros((1, 1), np.int32), np.zeros((1, 1), np.float32),
                                                np.zeros((1, 1), np.int8), 1), TypeError,
     "argument 'graph_flags': 'ndarray' object cannot be converted to 'numpy.ndarray[uint8, ndim=2]'"),
    (lambda: quelm.benchmark_candidate_building(np.zeros((1, 1), np.int32), np.zeros((1, 1), np.float32),
                                                np.zeros((1, 1), np.uint8), -1), OverflowError, None),
    # the layout, checked after every conversion, in argument order, without a name
    (lambda: quelm.benchmark_distances(DATA[:, ::2], PAIRS[::-1], PAIRS), TypeError,
     "The given array is not contiguous"),
    (lambda: quelm.benchmark_quantized_distances_u8(DATA, PAIRS, i32([0, 1, 2, 3])[::2]), TypeError,
     "The given array is not contiguous"),
    (lambda: quelm.benchmark_quantized_angular_i8(np.zeros((2, 2), np.int8), f32([1, 1, 1, 1])[::2],
                                                  PAIRS, PAIRS[:1]), TypeError,
     "The given array is not contiguous"),
    (lambda: quelm.benchmark_heap_push(1, 1, 1, 1, np.zeros((2, 4), np.int32)[:, ::2],
                                       np.zeros((1, 1, 1, 2), np.float64)), TypeError,
     "argument 'test_priorities': 'ndarray' object cannot be converted to 'numpy.ndarray[float32, ndim=4]'"),
    (lambda: quelm.benchmark_heap_push(1, 1, 1, 1, np.zeros((2, 4), np.int32)[:, ::2],
                                       np.zeros((1, 1, 1, 4), np.float32)[..., ::2]), TypeError,
     "The given array is not contiguous"),
    # a layout failure comes before a length mismatch
    (lambda: quelm.benchmark_distances(DATA, PAIRS, i32([0, 1, 2, 3, 4, 5])[::3][:1]), ValueError,
     "pairs_i and pairs_j must have the same length"),
    (lambda: quelm.benchmark_distances(DATA, PAIRS, i32([0, 1, 2, 3, 4, 5])[::2]), TypeError,
     "The given array is not contiguous"),
])
def test_argument_matching_conversion_and_layout(call, error, text):
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    if text is not None:
        assert str(raised.value) == text
    if error is OverflowError:
        assert "argument" not in str(raised.value)


def test_flags_accept_numpy_booleans_and_keywords_in_any_order():
    data = np.array([[1, 0], [1, 1]], np.int8)
    norms = f32([1.0, 0.5])
    got = quelm.benchmark_quantized_angular_i8(pairs_j=PAIRS[::-1].copy(), transformed=np.False_,
                                               inv_norms=norms, data=data, pairs_i=PAIRS)
    assert same_bits(got, [-0.5, -0.5])


# ---- benchmark_distances ------------------------------------------------------------------

def distance_model(data, i, j, code):
    x = data[i].astype(np.float64)
    y = data[j].astype(np.float64)
    dot = float(x @ y)
    if code == "sqeuclidean":
        return float(((x - y) ** 2).sum())
    if code == "euclidean":
        return math.sqrt(((x - y) ** 2).sum())
    if code == "cosine":
        norm = math.sqrt(float(x @ x) * float(y @ y))
        if norm < 1e-12:
            return 1.0
        c = max(dot / norm, -1.0)
        return 0.0 if c > 1.0 else 1.0 - c
    if code == "inner_product":
        return -dot
    return 1.0 - dot if dot > 0 else 1.0


METRIC_NAMES = [("euclidean", "euclidean"), ("l2", "euclidean"), ("L2", "euclidean"),
                ("sqeuclidean", "sqeuclidean"), ("SQEuclidean", "sqeuclidean"),
                ("squared_euclidean", "sqeuclidean"), ("cosine", "cosine"), ("inner_product", "inner_product"),
                ("IP", "inner_product"), ("dot", "dot")]


@pytest.mark.parametrize("name, code", METRIC_NAMES)
def test_distances_agree_with_a_float64_model(name, code):
    rng = np.random.default_rng(1)
    data = rng.normal(size=(30, 37)).astype(np.float32)
    data[3] = 0.0
    pi = rng.integers(0, 30, size=200).astype(np.int32)
    pj = rng.integers(0, 30, size=200).astype(np.int32)
    pi[:3] = [3, 4, 5]
    pj[:3] = [7, 4, 3]
    got = quelm.benchmark_distances(data, pi, pj, name)
    assert got.dtype == np.float32 and got.shape == (200,)
    want = np.array([distance_model(data, i, j, code) for i, j in zip(pi, pj)])
    assert np.allclose(got, want, rtol=1e-4, atol=1e-4)
    if code == "cosine":
        assert got[0] == 1.0          # against an all-zero row
        assert 0.0 <= got[1] < 1e-6   # a row with itself, never below 0
    # column-major data and the same pair arrays read from other buffers agree bit for bit
    assert same_bits(quelm.benchmark_distances(np.asfortranarray(data), pi.copy(), pj.copy(), metric=name), got)


def test_distances_default_metric_is_sqeuclidean():
    data = f32([[0, 0], [3, 4]])
    assert quelm.benchmark_distances(data, i32([0]), i32([1])).tolist() == [25.0]


def test_distances_edge_values():
    empty_rows = np.zeros((3, 0), np.float32)
    for name, value in [("euclidean", 0.0), ("sqeuclidean", 0.0), ("cosine", 1.0), ("dot", 1.0),
                        ("inner_product", -0.0)]:
        assert same_bits(quelm.benchmark_distances(empty_rows, i32([0, 2]), i32([1, 2]), name), [value, value])
    orthogonal = f32([[1, 0], [0, 2]])
    assert same_bits(quelm.benchmark_distances(orthogonal, i32([0]), i32([1]), "inner_product"), [-0.0])
    assert quelm.benchmark_distances(orthogonal, i32([0]), i32([1]), "dot").tolist() == [1.0]
    empty = quelm.benchmark_distances(orthogonal, i32([]), i32([]), "cosine")
    assert empty.dtype == np.float32 and empty.shape == (0,)


UNKNOWN = " (expected one of: sqeuclidean, euclidean, cosine, dot, inner_product)"
UNSUPPORTED = "benchmark_distances currently supports metrics: sqeuclidean, euclidean, cosine, dot, inner_product"


@pytest.mark.parametrize("data, pi, pj, metric, text", [
    (DATA, [0], [0, 1], "foo", "pairs_i and pairs_j must have the same length"),
    (DATA, [], [], "foo", "Unknown benchmark distance metric: foo" + UNKNOWN),
    (DATA, [], [], "l2 ", "Unknown benchmark distance metric: l2 " + UNKNOWN),
    (DATA, [], [], "manhattan", UNSUPPORTED),
    (DATA, [0], [0], "Correlation", UNSUPPORTED),
    (DATA, [-1, 0], [-1, 0], "l2", "pairs_i[0] is negative"),
    (DATA, [0, 0], [0, -1], "l2", "pairs_j[1] is negative"),
    (np.zeros((5, 2), np.float32), [0, 0, 0, 10], [0, 0, 0, 0], "l2",
     "pairs_i[3]=10 out of range for n_points=5 "),
    (DATA, [0, 4], [0, 4], "l2", "pairs_i[1]=4 out of range for n_points=4 "),
    (DATA, [0, 3], [0, 9], "l2", "pairs_j[1]=9 out of range for n_points=4 "),
    (DATA, [0, 0, 7, 0, 0, -1], [0] * 6, "dot", "pairs_i[2]=7 out of range for n_points=4 "),
    (np.zeros((0, 3), np.float32), [0], [0], "cosine", "pairs_i[0]=0 out of range for n_points=0 "),
    (np.zeros((0, 3), np.float32), [0], [-1], "cosine", "pairs_j[0] is negative"),
])
def test_distances_errors_in_order(data, pi, pj, metric, text):
    with pytest.raises(ValueError) as raised:
        quelm.benchmark_distances(data, i32(pi), i32(pj), metric)
    assert str(raised.value) == text


# ---- benchmark_quantized_distances_u8 -------------------------------------------------------

def u8_model(data, pi, pj):
    """The quantization and the portable distance, step by step in float32."""
    f = np.float32
    finite = data[~np.isnan(data)]
    lo = f(finite.min()) if finite.size else f(np.inf)
    hi = f(finite.max()) if finite.size else f(-np.inf)
    with np.errstate(invalid="ignore", over="ignore"):
        rng = f(hi - lo)
        if not rng > f(1e-12):
            rng = f(1e-12)
        step = f(rng / f(255.0))
        table = (np.arange(256, dtype=np.float32) * step).astype(np.float32) + lo
        q = ((data - lo) / step).astype(np.float32)
        whole = np.floor(q)
        rounded = whole + (q - whole >= f(0.5))  # half away from zero (q is never negative)
        codes = np.where(np.isnan(rounded), 0, np.clip(rounded, 0, 255)).astype(np.uint8)
        out = []
        for i, j in zip(pi, pj):
            acc = f(0)
            for x, c in zip(data[i], codes[j]):
                d = f(x - table[c])
                acc = f(acc + f(d * d))
            out.append(acc)
    return np.array(out, dtype=np.float32), codes, table


def test_u8_distances_agree_with_a_float32_model():
    rng = np.random.default_rng(2)
    data = rng.normal(size=(20, 29)).astype(np.float32) * 3
    pi = rng.integers(0, 20, size=60).astype(np.int32)
    pj = rng.integers(0, 20, size=60).astype(np.int32)
    got = quelm.benchmark_quantized_distances_u8(data, pi, pj)
    want, _, _ = u8_model(data, pi, pj)
    assert got.dtype == np.float32 and got.shape == (60,)
    assert np.allclose(got, want, rtol=1e-5, atol=1e-7)
    assert same_bits(quelm.benchmark_quantized_distances_u8(np.asfortranarray(data), pi, pj), got)


def test_u8_worked_examples():
    # 0.5 in [0, 1] gets code 127, not 128: (0.5 - 0) / float32(1 / 255) is 127.49999 in float32.
    data = f32([[0.0, 0.5, 1.0]])
    want, codes, table = u8_model(data, [0], [0])
    assert codes.tolist() == [[0, 127, 255]]
    got = quelm.benchmark_quantized_distances_u8(data, i32([0]), i32([0]))
    assert np.allclose(got, want, rtol=1e-6)
    assert np.isclose(got[0], (0.5 - table[127]) ** 2 + (1.0 - table[255]) ** 2, rtol=1e-5)
    # All equal: every code 0, table[0] the value itself, distance 0.
    assert quelm.benchmark_quantized_distances_u8(np.full((3, 4), 2.5, np.float32), i32([0, 1]),
                                                  i32([2, 2])).tolist() == [0.0, 0.0]
    # A range of 2.5e-13 is below the floor of 1e-12: the largest element gets code 64.
    assert u8_model(f32([[0.0, 2.5e-13]]), [], [])[1].tolist() == [[0, 64]]
    tiny = f32([[0.0, 2.5e-13], [0.0, 0.0]])
    step = np.float32(np.float32(1e-12) / np.float32(255))
    expected = np.float32(2.5e-13 - np.float32(np.float32(64) * step)) ** 2
    assert np.isclose(quelm.benchmark_quantized_distances_u8(tiny, i32([0]), i32([0]))[0], expected, rtol=1e-4)
    # Zero columns: 0.0 for every valid pair; no pairs: an empty float32 array.
    assert quelm.benchmark_quantized_distances_u8(np.zeros((2, 0), np.float32), i32([0, 1]),
                                                  i32([1, 1])).tolist() == [0.0, 0.0]
    empty = quelm.benchmark_quantized_distances_u8(data, i32([]), i32([]))
    assert empty.dtype == np.float32 and empty.shape == (0,)


def test_u8_nan_elements():
    data = f32([[np.nan, 1.0], [0.0, 3.0], [2.0, 2.0]])
    got = quelm.benchmark_quantized_distances_u8(data, i32([0, 1, 2, 1]), i32([1, 0, 2, 2]))
    _, codes, table = u8_model(data, [], [])
    assert codes[0, 0] == 0 and table[0] == 0.0
    assert math.isnan(got[0])            # the float row holds the NaN
    assert not math.isnan(got[1])        # the coded row reads code 0 instead
    want, _, _ = u8_model(data, [1, 2, 1], [0, 2, 2])
    assert np.allclose(got[1:], want, rtol=1e-5)


@pytest.mark.parametrize("data, pi, pj, text", [
    (DATA, [0, 1], [0], "pairs_i and pairs_j must have the same length"),
    (DATA, [-1], [-1], "pairs_i[0] is negative"),
    (DATA, [0, 1], [0, -2], "pairs_j[1] is negative"),
    (DATA, [0, 0, 4, 0, 0, -1], [0] * 6, "pair index out of range at 2 (i=4, j=0, n_points=4)"),
    (DATA, [3], [10], "pair index out of range at 0 (i=3, j=10, n_points=4)"),
    (np.zeros((0, 2), np.float32), [0], [0], "pair index out of range at 0 (i=0, j=0, n_points=0)"),
])
def test_u8_errors_in_order(data, pi, pj, text):
    with pytest.raises(ValueError) as raised:
        quelm.benchmark_quantized_distances_u8(data, i32(pi), i32(pj))
    assert str(raised.value) == text


# ---- benchmark_quantized_angular_i8 ---------------------------------------------------------

def i8_model(data, inv, pi, pj, transformed):
    f = np.float32
    out = []
    with np.errstate(invalid="ignore", divide="ignore"):
        for i, j in zip(pi, pj):
            dot = f(int(data[i].astype(np.int64) @ data[j].astype(np.int64)))
            if not transformed:
                out.append(f(f(-inv[i] * dot) * inv[j]))
                continue
            s = f(f(inv[i] * dot) * inv[j])
            if s <= 0:
                out.append(f(F32_MAX))
            else:
                out.append(f(-np.log2(s if s < 1 else f(1))))
    return np.array(out, dtype=np.float32)


def test_i8_values_agree_with_a_float32_model():
    rng = np.random.default_rng(3)
    data = rng.integers(-128, 128, size=(15, 300)).astype(np.int8)
    inv = (1.0 / np.sqrt((data.astype(np.float64) ** 2).sum(axis=1))).astype(np.float32)
    pi = rng.integers(0, 15, size=50).astype(np.int32)
    pj = rng.integers(0, 15, size=50).astype(np.int32)
    for transformed in (True, False):
        got = quelm.benchmark_quantized_angular_i8(data, inv, pi, pj, transformed)
        want = i8_model(data, inv, pi, pj, transformed)
        assert got.dtype == np.float32 and got.shape == (50,)
        if transformed:
            assert np.allclose(got, want, rtol=2e-6, atol=0)  # log2 may differ in its last bit
        else:
            assert same_bits(got, want)
        assert same_bits(quelm.benchmark_quantized_angular_i8(np.asfortranarray(data), inv, pi, pj, transformed),
                         got)
    assert same_bits(quelm.benchmark_quantized_angular_i8(data, inv, pi, pj),
                     quelm.benchmark_quantized_angular_i8(data, inv, pi, pj, True))


def test_i8_worked_examples():
    data = np.array([[1, 1], [1, 0], [0, 1], [-1, 0], [0, 0]], np.int8)
    half = f32([0.5, 1.0, 1.0, 1.0, 1.0])

    def value(i, j, norms=half, transformed=True):
        return quelm.benchmark_quantized_angular_i8(data, f32(norms), i32([i]), i32([j]), transformed)

    assert same_bits(value(0, 0), [1.0])            # s = 0.5 * 2 * 0.5 = 0.5
    assert same_bits(value(0, 0, [0.25, 1, 1, 1, 1], True), [3.0])   # s = 0.125
    assert same_bits(value(1, 0), [1.0])            # s = 1 * 1 * 0.5
    assert same_bits(value(0, 1, [0.5, 0.5, 1, 1, 1]), [2.0])   # s = 0.25
    assert same_bits(value(1, 1), [-0.0])           # s = 1
    assert same_bits(value(0, 0, [1, 1, 1, 1, 1]), [-0.0])      # s = 2, above 1
    assert same_bits(value(1, 2), [F32_MAX])        # orthogonal
    assert same_bits(value(1, 3), [F32_MAX])        # opposed
    assert same_bits(value(4, 0), [F32_MAX])        # a row of zeros
    assert same_bits(value(1, 1, [1, 0, 1, 1, 1]), [F32_MAX])   # a zero inverse norm
    assert same_bits(value(1, 1, [1, np.nan, 1, 1, 1]), [-0.0])
    assert math.isnan(value(1, 1, [1, np.nan, 1, 1, 1], False)[0])
    assert same_bits(value(0, 1, transformed=False), [-0.5])
    assert same_bits(value(1, 2, transformed=False), [-0.0])
    # Wide rows: the integer dot product is exact (2000 x 16384 = 32768000).
    wide = np.full((2, 2000), -128, np.int8)
    assert quelm.benchmark_quantized_angular_i8(wide, f32([1, 1]), i32([0]), i32([1]),
                                                False).tolist() == [-32768000.0]
    empty = quelm.benchmark_quantized_angular_i8(data, half, i32([]), i32([]))
    assert empty.dtype == np.float32 and empty.shape == (0,)


@pytest.mark.parametrize("rows, norms, pi, pj, text", [
    (3, 4, [0], [0, 1], "inv_norms length must match data rows"),
    (3, 2, [0], [0, 1], "inv_norms length must match data rows"),
    (3, 3, [0], [0, 1], "pairs_i and pairs_j must have the same length"),
    (3, 3, [0, 1], [0, -1], "negative pair index at 1"),
    (3, 3, [-5, 1], [0, -1], "negative pair index at 0"),
    (3, 3, [0, 3, 0, -1], [0, 0, 0, 0], "pair index out of range at 1"),
    (3, 3, [0, 0], [0, 7], "pair index out of range at 1"),
    (0, 0, [0], [0], "pair index out of range at 0"),
    (0, 1, [], [], "inv_norms length must match data rows"),
])
def test_i8_errors_in_order(rows, norms, pi, pj, text):
    with pytest.raises(ValueError) as raised:
        quelm.benchmark_quantized_angular_i8(np.ones((rows, 2), np.int8), np.ones(norms, np.float32),
                                             i32(pi), i32(pj))
    assert str(raised.value) == text


def test_i8_zero_rows_with_no_pairs():
    got = quelm.benchmark_quantized_angular_i8(np.ones((0, 2), np.int8), f32([]), i32([]), i32([]))
    assert got.shape == (0,)


# ---- benchmark_heap_push -----------------------------------------------------------------

def test_heap_push_counts_calls():
    indices = i32([[1, -1, 1], [0, -5, 2], [2, -1, -1]])   # 5 non-negative entries
    priorities = np.random.default_rng(4).random((3, 3, 3, 2)).astype(np.float32)
    assert quelm.benchmark_heap_push(3, 3, 2, 3, indices, priorities) == 30
    assert quelm.benchmark_heap_push(3, 3, 2, 1, indices, priorities) == 10
    # Column-major arrays give the same count; entries beyond n_vertices x k are ignored.
    assert quelm.benchmark_heap_push(3, 3, 2, 3, np.asfortranarray(indices), np.asfortranarray(priorities)) == 30
    assert quelm.benchmark_heap_push(3, 2, 2, 3, indices, priorities) == 2 * 3 * 4
    # The same (v, idx) twice in one iteration counts 4 calls.
    assert quelm.benchmark_heap_push(2, 2, 1, 1, i32([[1, 1], [-1, -1]]), np.ones((1, 2, 2, 2), np.float32)) == 4
    # Nothing runs: neither array is read, whatever its size.
    nothing_i = np.zeros((0, 0), np.int32)
    nothing_p = np.zeros((0, 0, 0, 0), np.float32)
    for n, k, m, iters in [(0, 5, 1, 5), (5, 0, 1, 5), (5, 5, 1, 0)]:
        assert quelm.benchmark_heap_push(n, k, m, iters, nothing_i, nothing_p) == 0
    # All negative: priorities are never read, and max_candidates 0 is fine.
    assert quelm.benchmark_heap_push(2, 2, 0, 7, np.full((2, 2), -1, np.int32), nothing_p) == 0
    result = quelm.benchmark_heap_push(3, 3, 2, 3, indices, priorities)
    assert type(result) is int


def test_heap_push_count_matches_a_plain_model():
    rng = np.random.default_rng(9)
    for n, k, m, iters in [(10, 4, 3, 2), (25, 7, 1, 3), (8, 8, 16, 1)]:
        indices = rng.integers(-3, n, size=(n, k)).astype(np.int32)
        priorities = rng.random((iters, n, k, 2)).astype(np.float32)
        calls = 0
        for _ in range(iters):
            for v in range(n):
                for j in range(k):
                    if indices[v, j] >= 0:
                        calls += 2
        assert quelm.benchmark_heap_push(n, k, m, iters, indices, priorities) == calls


def test_heap_push_internal_failures_leave_the_interpreter_alive():
    lines, stderr = run_isolated("""
        def attempt(n, k, m, iters, indices, priorities):
            try:
                quelm.benchmark_heap_push(n, k, m, iters, np.array(indices, np.int32),
                                          np.asarray(priorities, np.float32))
            except Exception as e:
                print("Exception", type(e).__name__)
            except BaseException as e:
                print(type(e).__module__, type(e).__qualname__, isinstance(e, Exception), e)
            else:
                print("no failure")

        ones = np.ones((1, 4, 4, 2), np.float32)
        attempt(2, 1, 1, 1, [[0], [2]], ones)                         # an index equal to n_vertices
        attempt(2, 2, 0, 1, [[-1, 1], [-1, -1]], ones)                # max_candidates 0 with an index
        attempt(2, 2, 1, 1, [[0, 1]], ones)                           # test_indices too short
        attempt(2, 2, 1, 1, [[0, 1], [1, 0]], np.ones((1, 1, 1, 3), np.float32))  # priorities too short
        print(quelm.benchmark_heap_push(2, 2, 1, 1, np.array([[0, 1], [1, 0]], np.int32), ones))
    """)
    assert lines == [
        "quelm InternalFailure False index out of bounds: the len is 2 but the index is 2",
        "quelm InternalFailure False index out of bounds: the len is 0 but the index is 0",
        "quelm InternalFailure False index out of bounds: the len is 2 but the index is 2",
        "quelm InternalFailure False index out of bounds: the len is 3 but the index is 3",
        "8",
    ]
    assert stderr.count("index out of bounds") == 4


# ---- benchmark_candidate_building ----------------------------------------------------------

MASK = (1 << 64) - 1


def splitmix64(x):
    z = (x + 0x9E3779B97F4A7C15) & MASK
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


class Xoshiro:
    def __init__(self, seed):
        self.s = [splitmix64((seed + i * 0x9E3779B97F4A7C15) & MASK) for i in range(4)]

    def next(self):
        s0, s1, s2, s3 = self.s
        rotl = lambda x, k: ((x << k) | (x >> (64 - k))) & MASK  # noqa: E731
        result = (rotl((s0 + s3) & MASK, 23) + s0) & MASK
        t = (s1 << 17) & MASK
        s2 ^= s0
        s3 ^= s1
        s1 ^= s2
        s0 ^= s3
        s2 ^= t
        s3 = rotl(s3, 45)
        self.s = [s0, s1, s2, s3]
        return result

    def priority(self):
        return (self.next() >> 40) * 2.0 ** -24


def push(priorities, ids, index, priority):
    m = len(ids)
    if priority >= priorities[0] or index in ids:
        return
    priorities[0], ids[0] = priority, index
    d = 0
    while True:
        c = d
        if 2 * d + 1 < m and priorities[2 * d + 1] > priority:
            c = 2 * d + 1
        if 2 * d + 2 < m and priorities[2 * d + 2] > priorities[c]:
            c = 2 * d + 2
        if c == d:
            return
        priorities[d], ids[d] = priorities[c], ids[c]
        priorities[c], ids[c] = priority, index
        d = c


def sequential_candidates(indices, flags, max_candidates):
    """Candidate building below 256 points: two draws per entry, seed 42."""
    n, k = indices.shape
    gen = Xoshiro(42)
    rows = {kind: ([[math.inf] * max_candidates for _ in range(n)], [[-1] * max_candidates for _ in range(n)])
            for kind in (True, False)}
    for v in range(n):
        for j in range(k):
            u = int(indices[v, j])
            if u < 0:
                continue
            pri, ids = rows[bool(flags[v, j])]
            push(pri[v], ids[v], u, gen.priority())
            push(pri[u], ids[u], v, gen.priority())
    return np.array(rows[True][1], np.int32).reshape(n, max_candidates), \
        np.array(rows[False][1], np.int32).reshape(n, max_candidates)


def random_graph(n, k, seed):
    rng = np.random.default_rng(seed)
    indices = rng.integers(-2, n, size=(n, k)).astype(np.int32)
    distances = rng.random((n, k)).astype(np.float32)
    flags = rng.integers(0, 2, size=(n, k)).astype(np.uint8)
    return indices, distances, flags


def test_candidate_building_matches_the_sequential_model():
    indices, distances, flags = random_graph(100, 6, 5)
    new, old = quelm.benchmark_candidate_building(indices, distances, flags, 4)
    want_new, want_old = sequential_candidates(indices, flags, 4)
    for got in (new, old):
        assert got.dtype == np.int32 and got.shape == (100, 4) and got.flags.c_contiguous
    assert np.array_equal(new, want_new)
    assert np.array_equal(old, want_old)


@pytest.mark.parametrize("n", [100, 300])
def test_candidate_building_is_repeatable_and_reads_only_ids_and_flag_truth(n):
    indices, distances, flags = random_graph(n, 8, n)
    first = quelm.benchmark_candidate_building(indices, distances, flags, 5)
    again = quelm.benchmark_candidate_building(indices, distances, flags, 5)
    other = quelm.benchmark_candidate_building(indices, distances * -3 + 1, flags * 7, 5)
    for a, b in [(first, again), (first, other)]:
        assert np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])
    # Any layout of any of the three arrays reads the same logical entries.
    tall = np.zeros((2 * n, 9), np.float32)
    tall[::2, 1:] = distances
    wide_flags = np.zeros((n, 16), np.uint8)
    wide_flags[::-1, ::2] = flags
    laid_out = quelm.benchmark_candidate_building(np.asfortranarray(indices), tall[::2, 1:],
                                                  wide_flags[::-1, ::2], 5)
    assert np.array_equal(first[0], laid_out[0]) and np.array_equal(first[1], laid_out[1])


def test_candidate_building_shapes_and_empty_cases():
    new, old = quelm.benchmark_candidate_building(np.zeros((0, 3), np.int32), np.zeros((0, 3), np.float32),
                                                  np.zeros((0, 3), np.uint8), 4)
    assert new.shape == (0, 4) and old.shape == (0, 4) and new.dtype == np.int32
    # No columns: the other arrays are not read (any 2-D arrays of the right dtypes).
    new, old = quelm.benchmark_candidate_building(np.zeros((5, 0), np.int32), np.zeros((0, 0), np.float32),
                                                  np.zeros((1, 0), np.uint8), 3)
    assert (new == -1).all() and (old == -1).all() and new.shape == (5, 3)
    indices, distances, flags = random_graph(20, 4, 6)
    new, old = quelm.benchmark_candidate_building(np.full((20, 4), -1, np.int32), distances, flags, 3)
    assert (new == -1).all() and (old == -1).all()
    new, old = quelm.benchmark_candidate_building(indices, distances, np.zeros_like(flags), 3)
    assert (new == -1).all() and (old != -1).any()
    new, old = quelm.benchmark_candidate_building(indices, distances, np.ones_like(flags), 3)
    assert (old == -1).all() and (new != -1).any()
    # max_candidates above n_neighbors is kept; unfilled slots stay -1.
    new, old = quelm.benchmark_candidate_building(indices[:, :1], distances, np.ones_like(flags), 10)
    assert new.shape == (20, 10) and (new == -1).any()
    want_new, _ = sequential_candidates(indices[:, :1], np.ones_like(flags), 10)
    assert np.array_equal(new, want_new)


def test_candidate_building_refuses_graphs_it_cannot_hold():
    lines, stderr = run_isolated("""
        def attempt(indices, distances, flags, max_candidates):
            try:
                quelm.benchmark_candidate_building(np.array(indices, np.int32), np.asarray(distances, np.float32),
                                                   np.asarray(flags, np.uint8), max_candidates)
            except BaseException as e:
                print(type(e).__qualname__, isinstance(e, Exception), e)
            else:
                print("no failure")

        ones = np.ones((3, 3))
        attempt([[1, 3], [0, -1]], ones, ones, 2)         # an id at n_points
        attempt([[1, 900], [0, -1]], ones, ones, 2)       # far beyond
        attempt([[-1, -1], [0, -1]], ones, ones, 0)       # max_candidates 0 with an id
        attempt([[1, 0], [0, 1]], np.ones((1, 2)), ones, 2)   # too few distance rows
        attempt([[1, 0], [0, 1]], ones, np.ones((2, 1)), 2)   # too few flag columns
        attempt([[-1, -1], [-1, -1]], ones, ones, 0)      # no id: max_candidates 0 is fine
        print(quelm.benchmark_candidate_building(np.array([[1], [0]], np.int32), ones.astype(np.float32),
                                                 ones.astype(np.uint8), 1)[0].tolist())
    """)
    assert lines == [
        "InternalFailure False index out of bounds: the len is 2 but the index is 3",
        "InternalFailure False index out of bounds: the len is 2 but the index is 900",
        "InternalFailure False index out of bounds: the len is 0 but the index is 0",
        "InternalFailure False index out of bounds: the len is 1 but the index is 1",
        "InternalFailure False index out of bounds: the len is 1 but the index is 1",
        "no failure",
        "[[1], [0]]",
    ]
    assert stderr.count("index out of bounds") == 5


def test_i8_values_are_exact_past_the_32_bit_sum():
    # 140000 products of 127 * 127 sum past 2^31; the value must be the exact sum
    # (rounded to float32), not a wrapped one, on either sign and for -128 codes.
    n = 140_000
    data = np.stack([np.full(n, 127), np.full(n, -127), np.full(n, -128),
                     np.where(np.arange(n) % 3 == 0, -128, 127)]).astype(np.int8)
    pi, pj = i32([0, 0, 2, 3, 1]), i32([0, 1, 2, 3, 3])
    got = quelm.benchmark_quantized_angular_i8(data, f32([1, 1, 1, 1]), pi, pj, False)
    exact = [int(data[i].astype(np.int64) @ data[j].astype(np.int64)) for i, j in zip(pi, pj)]
    assert max(abs(e) for e in exact) > 2**31
    assert same_bits(got, [-np.float32(e) for e in exact])
    assert same_bits(got, i8_model(data, f32([1, 1, 1, 1]), pi, pj, False))
    # Transformed, with the true inverse norm of row 0: its similarity to itself is 1.
    inv = f32([1 / (127 * math.sqrt(n))] * 4)
    assert quelm.benchmark_quantized_angular_i8(data, inv, i32([0]), i32([0]), True)[0] < 1e-6
