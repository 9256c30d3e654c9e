"""Small indexes and helpers shared by the tests of the QUELM members."""
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np

import quelm

SEARCH_DISABLED = ("search is disabled because this index was built with graph_only=True "
                   "and does not retain the input data")
QUANTIZED_UNSUPPORTED = "query-time quantized widths require a quantized cosine_distance_mode"
RELEASED_DATA = "exact reranking is unavailable because FP32 vector data was released"
NOT_CONTIGUOUS = "The given array is not contiguous"
NO_TREE = "no retained search tree is available"
HERE = Path(__file__).resolve().parent


def gaussian(n, dim, seed=0):
    return np.random.default_rng(seed).standard_normal((n, dim), dtype=np.float32)


def unit_rows(n, dim, seed=0):
    x = gaussian(n, dim, seed)
    return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)


def build(data=None, **options):
    """A small index; options as the constructor takes them."""
    if data is None:
        data = gaussian(300, 8)
    options.setdefault("n_neighbors", 10)
    options.setdefault("random_state", 7)
    return quelm.QUELM(data, **options)


def quantized(mode="int8", data=None, **options):
    if data is None:
        data = unit_rows(300, 8)
    return build(data, metric="cosine", normalize=True, cosine_distance_mode=mode, **options)


def unaligned_copy(values):
    """The same float32 values, stored one byte off 4-byte alignment, C-contiguous."""
    values = np.ascontiguousarray(values, dtype=np.float32)
    raw = np.zeros(values.nbytes + 1, dtype=np.uint8)
    out = np.ndarray(values.shape, dtype=np.float32, buffer=raw, offset=1)
    out[...] = values
    assert not out.flags.aligned and out.flags.c_contiguous
    return out


def odd_stride_copy(matrix):
    """The same rows with a row stride of 4 * cols + 3 bytes (not a multiple of 4)."""
    rows, cols = matrix.shape
    stride = 4 * cols + 3
    raw = np.zeros(rows * stride + 8, dtype=np.uint8)
    out = np.ndarray((rows, cols), dtype=np.float32, buffer=raw, offset=1, strides=(stride, 4))
    out[...] = matrix
    return out


def run_python(code, timeout=120):
    """Runs code in a fresh interpreter, so that a crash fails one test, not the run."""
    preamble = f"import sys\nsys.path.insert(0, {str(HERE)!r})\n"
    completed = subprocess.run([sys.executable, "-c", preamble + textwrap.dedent(code)],
                               capture_output=True, text=True, timeout=timeout)
    assert completed.returncode == 0, (completed.returncode, completed.stdout, completed.stderr)
    return completed.stdout
