import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import quelm

METRIC_NAMES = [
    "euclidean", "l2", "sqeuclidean", "squared_euclidean", "manhattan", "taxicab", "l1",
    "chebyshev", "linfinity", "linfty", "linf", "canberra", "braycurtis", "cosine",
    "inner_product", "ip", "dot", "correlation", "true_angular", "tsss", "hamming", "jaccard",
    "dice", "matching", "kulsinski", "rogerstanimoto", "russellrao", "sokalsneath",
    "sokalmichener", "yule", "hellinger", "jensen_shannon", "jensen-shannon", "symmetric_kl",
    "symmetric-kl", "symmetric_kullback_liebler",
]

# The public names in the order the module adds them; the class and the benchmark
# functions join once they exist.
ALL_ORDER = [
    "named_distances", "QUELM", "version", "simd_info", "benchmark_heap_push",
    "benchmark_candidate_building", "benchmark_distances", "benchmark_quantized_distances_u8",
    "benchmark_quantized_angular_i8",
]


def cpu_flags():
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("flags"):
            return set(line.split(":", 1)[1].split())
    pytest.skip("no flags line in /proc/cpuinfo")


def test_version():
    assert quelm.version() == "0.1.0"
    assert not hasattr(quelm, "__version__")


def test_simd_info_agrees_with_processor_flags():
    flags = cpu_flags()
    # The kernel lists avx, avx2, fma and avx512f only when it has enabled the matching
    # register state, so the flags already follow the operating-system rule; xsave and
    # avx are required as well, as the AVX state needs them.
    avx_state = {"xsave", "avx"} <= flags
    expected = []
    if avx_state and "avx512f" in flags:
        expected.append("AVX-512F")
    if avx_state and "avx2" in flags:
        expected.append("AVX2")
    if avx_state and "fma" in flags:
        expected.append("FMA")
    if "sse4_1" in flags:
        expected.append("SSE4.1")
    text = quelm.simd_info()
    assert text == (", ".join(expected) if expected else "Scalar (no SIMD)")
    assert quelm.simd_info() == text


def test_named_distances_lists_the_alias_table_in_order():
    names = quelm.named_distances
    assert type(names) is dict
    assert list(names) == METRIC_NAMES
    assert all(value is True for value in names.values())


def test_all_lists_exactly_the_names_present():
    present = [name for name in ALL_ORDER if hasattr(quelm, name)]
    assert type(quelm.__all__) is list
    assert quelm.__all__ == present
    assert present[0] == "named_distances" and {"version", "simd_info"} <= set(present)
    public = {name for name in vars(quelm) if not name.startswith("_")}
    assert public == set(quelm.__all__)


def test_docs_and_signatures():
    assert quelm.__doc__ == "The quelm Python module."
    assert quelm.version.__doc__ == "Get the version of the QUELM library."
    assert quelm.simd_info.__doc__ == "Check available SIMD support."
    assert quelm.version.__text_signature__ == "()"
    assert quelm.simd_info.__text_signature__ == "()"
    assert quelm.version.__module__ == "quelm" and quelm.version.__self__ is quelm


@pytest.mark.parametrize("name", ["version", "simd_info"])
def test_functions_refuse_arguments(name):
    # The interpreter's own texts (it may qualify the name with the module).
    function = getattr(quelm, name)
    with pytest.raises(TypeError, match=rf"^(quelm\.)?{name}\(\) takes no arguments \(1 given\)$"):
        function(1)
    with pytest.raises(TypeError, match=rf"^(quelm\.)?{name}\(\) takes no keyword arguments$"):
        function(x=1)


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=60, cwd="/")


def test_reimport_returns_the_same_module_without_refilling_it():
    result = run_python("""
        import sys, quelm
        first = quelm
        first.named_distances["extra"] = True
        names_before = list(first.__all__)
        del sys.modules["quelm"]
        import quelm as again
        assert again is first, "a new module object was created"
        # The body did not run again: no name was appended a second time.
        assert again.__all__ == names_before, again.__all__
        assert len(set(names_before)) == len(names_before) and "version" in names_before
        assert "extra" in again.named_distances
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_second_interpreter_is_refused():
    result = run_python("""
        import quelm
        try:
            import _testcapi
        except ImportError:
            print("skip")
            raise SystemExit(0)
        code = (
            "try:\\n"
            "    import quelm\\n"
            "    print('imported')\\n"
            "except ImportError as error:\\n"
            "    print('refused:', error)\\n"
        )
        _testcapi.run_in_subinterp(code)
        print("main", quelm.version())
    """)
    assert result.returncode == 0, result.stderr
    if result.stdout.strip() == "skip":
        pytest.skip("no _testcapi in this interpreter")
    lines = result.stdout.strip().splitlines()
    assert lines[0].startswith("refused:") and "subinterpreters" in lines[0], result.stdout
    assert lines[1] == "main 0.1.0"
