"""The QUELM class and its construction: registration, argument matching, option checks
in their order, the build chosen for each metric, data layouts and private pools."""
import errno
import inspect
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quelm
from quelm import QUELM

EXPECTED_SIGNATURE = (
    '(data, metric="euclidean", n_neighbors=30, n_trees=None, n_search_trees=1, '
    'search_tree_leaf_budget=1, leaf_size=None, max_candidates=None, n_iters=None, delta=0.001, '
    'random_state=None, diversify_prob=1.0, pruning_degree_multiplier=1.5, verbose=False, '
    'normalize=False, cosine_distance_mode="log", quantized_candidate_width=0, '
    'quantized_rerank_width=0, tree_quantization="none", retain_fp32_data=None, '
    'input_normalized=False, graph_only=False, tree_build_strategy="auto", tree_batch_width=6, '
    'n_jobs=None)')


F32_MAX = float(np.finfo(np.float32).max)


def gaussian(n, dim, seed=0):
    return np.random.default_rng(seed).standard_normal((n, dim)).astype(np.float32)


def positive(n, dim, seed=0):
    return np.random.default_rng(seed).uniform(0.05, 1.0, (n, dim)).astype(np.float32)


def graph(index):
    ids, dists = index.neighbor_graph
    return ids.copy(), dists.copy()


def same_graph(a, b):
    return np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1], equal_nan=True)


def run_python(code, timeout=120):
    """Runs code in a fresh interpreter, for cases that could end the process."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


# ---- the class --------------------------------------------------------------------

def test_module_names_in_order():
    assert quelm.__all__[:4] == ["named_distances", "QUELM", "version", "simd_info"]
    assert quelm.QUELM is QUELM
    assert not hasattr(quelm, "__version__")


def test_class_doc_and_signature():
    assert QUELM.__name__ == "QUELM"
    assert QUELM.__text_signature__ == EXPECTED_SIGNATURE
    assert QUELM.__doc__.startswith("NNDescent index for approximate nearest neighbor search.\n")
    for section in ("Parameters\n----------", "Attributes\n----------", "Examples\n--------", "n_jobs : int"):
        assert section in QUELM.__doc__
    parameters = inspect.signature(QUELM).parameters
    assert len(parameters) == 25
    assert parameters["data"].default is inspect.Parameter.empty
    assert parameters["metric"].default == "euclidean"
    assert parameters["delta"].default == 0.001
    assert parameters["n_jobs"].default is None


def test_class_is_closed():
    with pytest.raises(TypeError):
        type("Derived", (QUELM,), {})
    index = QUELM(gaussian(20, 3), n_neighbors=3)
    assert not hasattr(index, "__dict__")
    with pytest.raises(AttributeError):
        index.anything = 1
    with pytest.raises(AttributeError):
        index.neighbor_graph = None
    with pytest.raises(TypeError):
        import weakref
        weakref.ref(index)


# ---- argument matching and conversion through the class ------------------------------

DATA = gaussian(30, 4)

MATCHING_CASES = [
    ((), {}, TypeError, "QUELM.__new__() missing 1 required positional argument: 'data'"),
    ((DATA,) + (None,) * 25, {"Metric": 1},
     TypeError, "QUELM.__new__() takes from 1 to 25 positional arguments but 26 were given"),
    ((DATA, "l2"), {"metric": "l2"}, TypeError, "QUELM.__new__() got multiple values for argument 'metric'"),
    ((DATA,), {"Metric": "l2"}, TypeError, "QUELM.__new__() got an unexpected keyword argument 'Metric'"),
    ((DATA.astype(np.float64),), {}, TypeError,
     "argument 'data': 'ndarray' object cannot be converted to 'numpy.ndarray[float32, ndim=2]'"),
    ((DATA[0],), {}, TypeError,
     "argument 'data': 'ndarray' object cannot be converted to 'numpy.ndarray[float32, ndim=2]'"),
    (([[1.0, 2.0]],), {}, TypeError,
     "argument 'data': 'list' object cannot be converted to 'numpy.ndarray[float32, ndim=2]'"),
    ((DATA,), {"metric": None}, TypeError, "argument 'metric': 'NoneType' object cannot be converted to 'str'"),
    ((DATA,), {"verbose": 1}, TypeError, "argument 'verbose': 'int' object cannot be converted to 'bool'"),
    ((DATA,), {"normalize": 0}, TypeError, "argument 'normalize': 'int' object cannot be converted to 'bool'"),
    ((DATA,), {"n_neighbors": 3.0}, TypeError, "argument 'n_neighbors': "),
    ((DATA,), {"n_search_trees": None}, TypeError, "argument 'n_search_trees': "),
    ((DATA,), {"tree_batch_width": None}, TypeError, "argument 'tree_batch_width': "),
    ((DATA,), {"delta": "x"}, TypeError, "argument 'delta': "),
    ((DATA,), {"n_jobs": 1.5}, TypeError, "argument 'n_jobs': "),
    # conversion stops at the first failure, in parameter order
    ((DATA,), {"n_jobs": 1.5, "verbose": 1}, TypeError, "argument 'verbose': "),
    ((DATA,), {"n_neighbors": -1}, OverflowError, None),
    ((DATA,), {"random_state": -1}, OverflowError, None),
]


@pytest.mark.parametrize("args, kwargs, error, text", MATCHING_CASES)
def test_argument_errors(args, kwargs, error, text):
    with pytest.raises(error) as raised:
        QUELM(*args, **kwargs)
    assert type(raised.value) is error
    if error is OverflowError:
        assert not str(raised.value).startswith("argument")
    elif text.endswith(": "):
        assert str(raised.value).startswith(text)
    else:
        assert str(raised.value) == text


def test_accepted_conversions():
    QUELM(DATA, n_neighbors=3, verbose=np.False_, normalize=np.bool_(False), delta=1,
          random_state=2**64 - 1, n_trees=None, leaf_size=None, max_candidates=None, n_iters=None,
          retain_fp32_data=None, n_jobs=None)
    positional = QUELM(DATA, "l2", 3)
    assert positional.neighbor_graph[0].shape == (30, 3)


# ---- option checks, in their order -----------------------------------------------------

COS = {"metric": "cosine", "normalize": True}
HUGE = np.broadcast_to(np.zeros((1, 1), np.float32), (2**31, 1))

CHECK_CASES = [
    # n_jobs comes before every other option
    ({"n_jobs": 0, "metric": "nope"}, "n_jobs must be -1 or a positive integer"),
    ({"n_jobs": -2, "metric": "nope"}, "n_jobs must be -1 or a positive integer"),
    ({"n_jobs": -1, "metric": "nope"}, "Unknown metric: nope"),
    # the width rule comes before the metric lookup and holds for every metric
    ({"quantized_candidate_width": 5, "quantized_rerank_width": 6, "metric": "nope"},
     "quantized_rerank_width must not exceed quantized_candidate_width when candidate width is explicit"),
    ({"quantized_candidate_width": 5, "quantized_rerank_width": 6},
     "quantized_rerank_width must not exceed quantized_candidate_width when candidate width is explicit"),
    ({"metric": ""}, "Unknown metric: "),
    ({"metric": "Euclidean "}, "Unknown metric: Euclidean "),
    ({"metric": "EUCLİDEAN"}, "Unknown metric: EUCLİDEAN"),
    ({"input_normalized": True}, "input_normalized=True requires metric='cosine' and normalize=True"),
    ({"input_normalized": True, "metric": "cosine"},
     "input_normalized=True requires metric='cosine' and normalize=True"),
    ({"cosine_distance_mode": "LOG"},
     "Unknown cosine_distance_mode: LOG; expected 'log', 'direct', 'int8', 'sq8u', or 'sq8p'"),
    ({"tree_quantization": "Int8"}, "Unknown tree_quantization: Int8; expected 'none' or 'int8'"),
    (dict(COS, cosine_distance_mode="sq8u", tree_quantization="int8"),
     "tree_quantization='int8' is incompatible with cosine_distance_mode='sq8u'; use tree_quantization='none'"),
    # the tree check comes before the cosine check
    ({"tree_quantization": "int8"},
     "tree_quantization='int8' is available only with a quantized cosine_distance_mode"),
    (dict(COS, cosine_distance_mode="direct", tree_quantization="int8"),
     "tree_quantization='int8' is available only with a quantized cosine_distance_mode"),
    ({"metric": "l2", "cosine_distance_mode": "direct"},
     "direct and quantized cosine modes require metric='cosine' and normalize=True"),
    ({"metric": "cosine", "cosine_distance_mode": "sq8p"},
     "direct and quantized cosine modes require metric='cosine' and normalize=True"),
    (dict(COS, cosine_distance_mode="int8", graph_only=True),
     "graph_only=True is incompatible with quantized cosine modes"),
    (dict(COS, cosine_distance_mode="sq8p", tree_quantization="int8", graph_only=True),
     "graph_only=True is incompatible with quantized cosine modes"),
    ({"tree_build_strategy": "breadth_first"},
     "tree_build_strategy='breadth_first' currently requires graph_only=True"),
    ({"tree_build_strategy": "Auto", "graph_only": True},
     "Unknown tree_build_strategy: Auto; expected 'auto', 'depth_first', or 'breadth_first'"),
    ({"graph_only": True, "tree_batch_width": 0},
     "tree_batch_width must be in 1..=8 for breadth-first construction"),
    ({"graph_only": True, "tree_build_strategy": "breadth_first", "tree_batch_width": 9},
     "tree_batch_width must be in 1..=8 for breadth-first construction"),
    # sizes the engine cannot serve
    ({"max_candidates": 0}, "max_candidates must be at least 1"),
    ({"max_candidates": 0, "graph_only": True}, "max_candidates must be at least 1"),
    (dict(COS, cosine_distance_mode="int8", data=np.zeros((5, 0), np.float32)),
     "quantized cosine modes require at least one feature column"),
    ({"data": HUGE}, "at most 2147483647 points are supported"),
    ({"data": HUGE, "graph_only": True}, "at most 2147483647 points are supported"),
]


@pytest.mark.parametrize("options, text", CHECK_CASES)
def test_option_checks(options, text):
    options = dict(options)
    data = options.pop("data", DATA)
    with pytest.raises(ValueError) as raised:
        QUELM(data, n_neighbors=3, **options)
    assert type(raised.value) is ValueError
    assert str(raised.value) == text


@pytest.mark.parametrize("options", [
    {"metric": "COSINE"}, {"metric": "Cosine", "normalize": True},
    {"quantized_candidate_width": 0, "quantized_rerank_width": 99},
    {"graph_only": True, "tree_build_strategy": "depth_first", "tree_batch_width": 0},
    {"tree_batch_width": 0}, {"graph_only": True, "tree_batch_width": 1}, {"graph_only": True, "tree_batch_width": 8},
    dict(COS, cosine_distance_mode="direct", graph_only=True),
    dict(COS, cosine_distance_mode="sq8p", tree_quantization="int8"),
    dict(COS, cosine_distance_mode="int8", tree_quantization="int8", quantized_rerank_width=4),
    dict(COS, cosine_distance_mode="sq8u", retain_fp32_data=False),
    {"data": np.zeros((0, 4), np.float32)}, {"data": np.zeros((6, 0), np.float32)},
    {"data": np.zeros((0, 4), np.float32), "graph_only": True},
])
def test_accepted_option_combinations(options):
    options = dict(options)
    data = options.pop("data", DATA)
    index = QUELM(data, n_neighbors=3, **options)
    assert index.neighbor_graph[0].shape == (data.shape[0], 3)


def test_every_metric_name_builds():
    data = positive(40, 6)
    graphs = {}
    for name in quelm.named_distances:
        ids, _ = graph(QUELM(data, metric=name, n_neighbors=5, random_state=3))
        assert ids.shape == (40, 5)
        assert ((ids >= -1) & (ids < 40)).all()
        assert (ids != np.arange(40)[:, None]).all()
        graphs[name] = ids
    # every name of one metric builds the same graph
    aliases = [("euclidean", "l2"), ("sqeuclidean", "squared_euclidean"), ("manhattan", "taxicab", "l1"),
               ("chebyshev", "linfinity", "linfty", "linf"), ("inner_product", "ip"),
               ("jensen_shannon", "jensen-shannon"), ("symmetric_kl", "symmetric-kl", "symmetric_kullback_liebler"),
               ("rogerstanimoto", "sokalmichener")]
    for group in aliases:
        for name in group[1:]:
            assert np.array_equal(graphs[group[0]], graphs[name]), name


# ---- what each metric builds --------------------------------------------------------

def test_euclidean_and_sqeuclidean_share_the_graph():
    data = gaussian(300, 8)
    e_ids, e_d = graph(QUELM(data, n_neighbors=8, random_state=5))
    s_ids, s_d = graph(QUELM(data, metric="sqeuclidean", n_neighbors=8, random_state=5))
    assert np.array_equal(e_ids, s_ids)
    assert np.array_equal(e_d, np.sqrt(s_d))


def f32_normalized(data):
    """Row normalisation as the constructor does it: f32 sums in element order."""
    out = data.copy()
    for row in out:
        total = np.float32(0)
        for v in row:
            total = np.float32(total + np.float32(v * v))
        if total > np.float32(1e-12):
            row *= np.float32(1) / np.sqrt(total)
    return out


def test_normalised_cosine_builds_the_dot_graph_of_the_normalised_rows():
    data = gaussian(200, 8)
    data[3] = 0  # a zero row stays zero
    unit = f32_normalized(data)
    dot = graph(QUELM(unit, metric="dot", n_neighbors=6, random_state=1))
    normalised = graph(QUELM(data, **COS, n_neighbors=6, random_state=1))
    given = graph(QUELM(unit, **COS, input_normalized=True, n_neighbors=6, random_state=1))
    assert same_graph(dot, normalised)
    assert same_graph(dot, given)
    # without normalize the cosine graph is built on the rows as given
    plain = graph(QUELM(data, metric="cosine", n_neighbors=6, random_state=1))
    assert plain[0].shape == (200, 6)


def test_direct_cosine_reports_uncorrected_cosine_distances():
    data = gaussian(200, 8)
    ids, dists = graph(QUELM(data, **COS, cosine_distance_mode="direct", n_neighbors=5, random_state=2))
    unit = data / np.linalg.norm(data, axis=1, keepdims=True)
    expected = 1.0 - np.sum(unit[:, None, :] * unit[ids], axis=2)
    assert np.allclose(dists, expected, atol=1e-5)


def true_angle(x, y):
    """Angle between x and y over pi, in float64; None when either vector is zero."""
    nx, ny = np.linalg.norm(x.astype(np.float64)), np.linalg.norm(y.astype(np.float64))
    if nx == 0 or ny == 0:
        return 0.0 if nx == ny else F32_MAX
    return math.acos(max(-1.0, min(1.0, float(x.astype(np.float64) @ y.astype(np.float64)) / (nx * ny)))) / math.pi


def test_true_angular_reports_the_angle_over_pi():
    c30, s30 = math.cos(math.pi / 6), math.sin(math.pi / 6)
    # row 0 against the others: 30, 90, 0 (other length) degrees
    first = QUELM(np.array([[1, 0], [c30, s30], [0, 1], [3, 0]], np.float32), metric="true_angular",
                  n_neighbors=3)
    assert np.allclose(first.neighbor_graph[1][0], [0.0, 1 / 6, 0.5], atol=1e-6)
    assert first.neighbor_graph[0][0].tolist() == [3, 1, 2]
    # A table of directions (degrees from the x axis, with lengths) and two zero rows.
    angles = [(0, 1), (30, 2), (90, 1), (120, 0.5), (180, 1), (210, 3), (270, 1)]
    rows = [[r * math.cos(math.radians(a)), r * math.sin(math.radians(a))] for a, r in angles]
    data = np.array(rows + [[0, 0], [0, 0]], np.float32)
    n = len(data)
    index = QUELM(data, metric="true_angular", n_neighbors=n - 1, random_state=0)
    ids, dists = index.neighbor_graph
    for i in range(n):
        expected = sorted(true_angle(data[i], data[j]) for j in range(n) if j != i)
        # acos is steep near -1 and 1, so float32 inputs move the value by up to ~2e-4 there
        assert np.allclose(dists[i], expected, rtol=0, atol=3e-4), (i, dists[i], expected)
        for j, d in zip(ids[i], dists[i]):
            assert math.isclose(d, true_angle(data[i], data[j]), rel_tol=0, abs_tol=3e-4)
    # Queries at the table's angles (and a zero query) report the same values.
    queries = np.array([[math.cos(math.radians(a)), math.sin(math.radians(a))] for a in (0, 30, 90, 120, 180)]
                       + [[0, 0]], np.float32)
    q_ids, q_dists = index.query(queries, k=n, epsilon=10.0)
    for q, row_ids, row_d in zip(queries, q_ids, q_dists):
        assert sorted(row_ids.tolist()) == list(range(n))
        expected = sorted(true_angle(q, data[j]) for j in range(n))
        assert np.allclose(row_d, expected, rtol=0, atol=3e-4), (q, row_d, expected)
        single = index.query_one(q, k=n, epsilon=10.0)
        assert np.array_equal(single[1], row_d)
    assert (q_dists <= 1.0).sum() == 5 * 7 + 2  # every value but the zero-vector pairs lies in [0, 1]


@pytest.mark.parametrize("metric, empty_distance", [
    ("euclidean", math.inf), ("sqeuclidean", math.inf), ("manhattan", math.inf),
    ("cosine", 1.0), ("dot", 1.0), ("inner_product", 0.0),
])
@pytest.mark.parametrize("graph_only", [False, True])
def test_empty_slots_carry_the_corrected_infinity(metric, empty_distance, graph_only):
    ids, dists = graph(QUELM(positive(4, 3), metric=metric, n_neighbors=6, graph_only=graph_only))
    assert (ids[:, 3:] == -1).all()
    assert (dists[:, 3:] == empty_distance).all()


def test_default_seed_and_default_tree_count():
    data = gaussian(1000, 6)
    base = graph(QUELM(data, n_neighbors=5))
    assert same_graph(base, graph(QUELM(data, n_neighbors=5, random_state=42)))
    # 1000 points: round(2 log10 1000) = 6 trees
    assert same_graph(base, graph(QUELM(data, n_neighbors=5, n_trees=6)))
    assert not same_graph(base, graph(QUELM(data, n_neighbors=5, random_state=43)))


def test_graph_only_ignores_the_search_options():
    data = gaussian(400, 6)
    plain = graph(QUELM(data, n_neighbors=5, graph_only=True))
    tuned = graph(QUELM(data, n_neighbors=5, graph_only=True, n_search_trees=9, search_tree_leaf_budget=0,
                        diversify_prob=0.25, pruning_degree_multiplier=4.0))
    assert same_graph(plain, tuned)
    with pytest.raises(ValueError):
        QUELM(data, n_neighbors=5, graph_only=True).query(data[:2], k=3)


# ---- layouts ----------------------------------------------------------------------

def layouts(base):
    n, d = base.shape
    yield "fortran", np.asfortranarray(base)
    yield "transposed", np.ascontiguousarray(base.T).T
    yield "reversed", np.ascontiguousarray(base[::-1])[::-1]
    big = np.zeros((2 * n, 3 * d), np.float32)
    big[::2, ::3] = base
    yield "strided", big[::2, ::3]
    packed = np.zeros(n, np.dtype([("tag", "u1"), ("row", "<f4", (d,))]))
    packed["row"] = base
    yield "packed row", packed["row"]
    cells = np.zeros((n, d), np.dtype([("value", "<f4"), ("pad", "u1")]))
    cells["value"] = base
    yield "packed cells", cells["value"]
    raw = bytearray(base.nbytes + 1)
    odd = np.frombuffer(raw, dtype=np.float32, offset=1, count=n * d).reshape(n, d)
    odd[...] = base
    yield "odd offset", odd


@pytest.mark.parametrize("options", [{}, {"graph_only": True}, COS, dict(COS, graph_only=True)])
def test_every_layout_builds_the_graph_of_the_c_copy(options):
    base = gaussian(150, 7, seed=9)
    expected = graph(QUELM(base, n_neighbors=6, random_state=4, **options))
    for name, view in layouts(base):
        assert np.array_equal(np.asarray(view), base), name
        assert same_graph(graph(QUELM(view, n_neighbors=6, random_state=4, **options)), expected), name


def test_the_index_keeps_no_reference_to_the_input():
    data = gaussian(200, 5)
    searchable = QUELM(data, n_neighbors=5, random_state=1)
    in_place = QUELM(data, n_neighbors=5, random_state=1, graph_only=True)
    before = graph(searchable), graph(in_place), searchable.query(data[:5], k=3)
    queries = data[:5].copy()
    data[...] = 0
    assert same_graph(graph(searchable), before[0])
    assert same_graph(graph(in_place), before[1])
    after = searchable.query(queries, k=3)
    assert np.array_equal(after[0], before[2][0])


# ---- private pools ---------------------------------------------------------------------

@pytest.mark.parametrize("n_jobs", [1, 3])
def test_pooled_builds_repeat(n_jobs):
    data = gaussian(600, 6)
    first = graph(QUELM(data, n_neighbors=6, random_state=7, n_jobs=n_jobs))
    assert same_graph(first, graph(QUELM(data, n_neighbors=6, random_state=7, n_jobs=n_jobs)))
    only = graph(QUELM(data, n_neighbors=6, random_state=7, n_jobs=n_jobs, graph_only=True))
    assert same_graph(only, graph(QUELM(data, n_neighbors=6, random_state=7, n_jobs=n_jobs, graph_only=True)))


def test_all_processors_pool_follows_the_affinity_mask():
    index = QUELM(gaussian(300, 4), n_neighbors=4, n_jobs=-1)
    assert index.query(gaussian(3, 4), k=2)[0].shape == (3, 2)
    # Builds depend on the pool's thread count: on one allowed processor, -1 means 1.
    result = run_python("""
        import os, numpy as np, quelm
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        data = np.random.default_rng(0).standard_normal((3000, 6)).astype(np.float32)
        graphs = [quelm.QUELM(data, n_neighbors=8, n_jobs=j).neighbor_graph[0] for j in (-1, 1)]
        print(np.array_equal(*graphs))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True"


def test_large_pool_gets_its_threads_silently():
    result = run_python("""
        import numpy as np, quelm
        def threads():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))
        data = np.random.default_rng(0).standard_normal((20000, 8)).astype(np.float32)
        index = quelm.QUELM(data, n_neighbors=10, n_jobs=64)
        index.query(data[:200], k=5)
        print(threads())
    """)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert int(result.stdout) >= 64


def test_many_pooled_constructions_keep_the_thread_count_bounded():
    result = run_python("""
        import numpy as np, quelm
        def threads():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))
        data = np.random.default_rng(0).standard_normal((500, 4)).astype(np.float32)
        counts = []
        for _ in range(50):
            index = quelm.QUELM(data, n_neighbors=5, n_jobs=2)
            index.query(data[:10], k=3)
            del index
            counts.append(threads())
        print(max(counts))
    """)
    assert result.returncode == 0, result.stderr
    # The pools' threads return to one process-wide store and are reused: a thread
    # kept per construction would pass 50.
    assert int(result.stdout) <= 40


# Under the sanitizers the process reserves far more address space than a limit allows.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

THREAD_COUNT = """
    import os
    def threads():
        return len(os.listdir("/proc/self/task"))
"""


@pytest.mark.skipif(SANITIZED, reason="address-space limits break the sanitizer runtime")
@pytest.mark.parametrize("n_jobs", [64, 65535, 100000])
def test_pool_whose_threads_cannot_start_raises_and_leaves_nothing_running(n_jobs):
    # 32 MB of address space beyond what the process uses holds a few thread stacks of
    # 4 MB, never 64 of them: the pool is refused before any of its threads runs.
    result = run_python(THREAD_COUNT + f"""
    import resource, numpy as np, quelm
    data = np.random.default_rng(0).random((300, 4), dtype=np.float32)
    saved = resource.getrlimit(resource.RLIMIT_AS)
    before = threads()
    with open("/proc/self/statm") as statm:
        used = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + (32 << 20), saved[1]))
    try:
        quelm.QUELM(data, n_neighbors=5, n_jobs={n_jobs}, random_state=1)
        print("built")
    except RuntimeError as error:
        print(error)
    resource.setrlimit(resource.RLIMIT_AS, saved)
    print(threads() - before)
    # With room again, pools start and build as usual.
    print(quelm.QUELM(data, n_neighbors=5, n_jobs=64, random_state=1).neighbor_graph[0].shape)
    """)
    assert result.returncode == 0, result.stderr
    message, new_threads, shape = result.stdout.splitlines()
    reasons = {"failed to create thread pool: " + os.strerror(code) for code in (errno.EAGAIN, errno.ENOMEM)}
    assert message in reasons
    assert new_threads == "0"
    assert shape == "(300, 5)"


@pytest.mark.parametrize("n_jobs", [2, 64])
def test_dropped_pools_leave_their_threads_to_the_next_pool(n_jobs):
    # Without a wait for the workers of a dropped pool, the next pool finds them still
    # on their way out and starts threads of its own: thousands after these cycles.
    result = run_python(THREAD_COUNT + f"""
    import time, numpy as np, quelm
    data = np.random.default_rng(0).random((300, 16), dtype=np.float32)
    quelm.QUELM(data, n_neighbors=10, random_state=1).query(data[:20], k=5)
    shared = threads()
    for _ in range(1000):
        index = quelm.QUELM(data, n_neighbors=10, n_jobs={n_jobs}, random_state=1)
        index.query(data[:20], k=5)
        del index
    deadline = time.monotonic() + 5
    while threads() > shared + {n_jobs} + 4 and time.monotonic() < deadline:
        time.sleep(0.05)
    print(shared, threads())
    """)
    assert result.returncode == 0, result.stderr
    shared, after = map(int, result.stdout.split())
    assert after <= shared + n_jobs + 4


# ---- numeric extremes -----------------------------------------------------------------

EXTREME_OPTIONS = [
    {"leaf_size": 0}, {"leaf_size": 1}, {"leaf_size": 2**64 - 1}, {"n_trees": 0}, {"n_trees": 40},
    {"n_iters": 0}, {"n_iters": 2**64 - 1, "delta": -1.0}, {"delta": float("nan")}, {"delta": float("inf")},
    {"delta": 1e300}, {"diversify_prob": float("nan")}, {"diversify_prob": -3.0}, {"diversify_prob": 5.0},
    {"pruning_degree_multiplier": 0.0}, {"pruning_degree_multiplier": -1.0},
    {"pruning_degree_multiplier": float("nan")}, {"pruning_degree_multiplier": float("inf")},
    {"search_tree_leaf_budget": 0}, {"search_tree_leaf_budget": 2**64 - 1}, {"n_search_trees": 0},
    {"n_search_trees": 2**64 - 1}, {"max_candidates": 1}, {"max_candidates": 2**64 - 1},
    {"n_neighbors": 0}, {"n_neighbors": 1}, {"n_neighbors": 500},
    {"n_neighbors": 10**10}, {"n_neighbors": 2**64 - 1}, {"n_trees": 2**64 - 1},
    {"graph_only": True, "n_neighbors": 10**10}, {"graph_only": True, "leaf_size": 0},
]


def test_numeric_extremes_construct_or_raise_cleanly():
    result = run_python(f"""
        import numpy as np, quelm
        from math import inf, nan
        data = np.random.default_rng(0).standard_normal((120, 5)).astype(np.float32)
        for options in {EXTREME_OPTIONS!r}:
            try:
                index = quelm.QUELM(data, **options)
            except Exception as error:
                print(type(error).__name__)
                continue
            ids, dists = index.neighbor_graph
            assert ids.shape[0] == 120 and ((ids >= -1) & (ids < 120)).all()
            if not options.get("graph_only"):
                found, _ = index.query(data[:6], k=4)
                assert found.shape == (6, 4) and ((found >= -1) & (found < 120)).all()
                assert index.query_one(data[0], k=3)[0].shape == (3,)
            print("built")
    """, timeout=240)
    assert result.returncode == 0, result.stderr
    # a refused size is no broken rule: no diagnostic on standard error
    assert result.stderr == ""
    outcomes = result.stdout.split()
    assert len(outcomes) == len(EXTREME_OPTIONS)
    by_options = dict(zip(map(repr, EXTREME_OPTIONS), outcomes))
    assert by_options[repr({"n_neighbors": 10**10})] == "MemoryError"
    assert by_options[repr({"graph_only": True, "n_neighbors": 10**10})] == "MemoryError"
    assert by_options[repr({"n_neighbors": 2**64 - 1})] == "MemoryError"
    assert by_options[repr({"leaf_size": 0})] == "built"
    assert set(outcomes) <= {"built", "MemoryError"}
