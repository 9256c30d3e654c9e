"""The binding layer that every entry point shares, through the check module."""
import math

import numpy as np
import pytest

import quelm

MISSING = ...


# ---- argument matching -------------------------------------------------------------

MATCH_CASES = [
    # (args, kwargs, expected values or the exact TypeError text)
    ((1, 2), {}, (1, 2, MISSING, MISSING)),
    ((1, 2, 3, 4), {}, (1, 2, 3, 4)),
    ((1,), {"b": 2, "d": 4}, (1, 2, MISSING, 4)),
    ((), {"d": 4, "a": 1, "b": 2}, (1, 2, MISSING, 4)),
    ((1, 2, None), {}, (1, 2, None, MISSING)),
    ((1, 2, 3, 4, 5), {}, "sample() takes from 2 to 4 positional arguments but 5 were given"),
    # too many positionals is reported before a wrong keyword
    ((1, 2, 3, 4, 5), {"zz": 1}, "sample() takes from 2 to 4 positional arguments but 5 were given"),
    ((1,), {"a": 2}, "sample() got multiple values for argument 'a'"),
    ((1, 2), {"A": 3}, "sample() got an unexpected keyword argument 'A'"),
    # keywords are checked in the order given
    ((1, 2), {"zz": 1, "a": 5}, "sample() got an unexpected keyword argument 'zz'"),
    ((1, 2), {"a": 5, "zz": 1}, "sample() got multiple values for argument 'a'"),
    # the unexpected keyword wins over missing parameters
    ((), {"zz": 1}, "sample() got an unexpected keyword argument 'zz'"),
    ((), {}, "sample() missing 2 required positional arguments: 'a' and 'b'"),
    ((), {"b": 1}, "sample() missing 1 required positional argument: 'a'"),
    ((), {"c": 1, "d": 2}, "sample() missing 2 required positional arguments: 'a' and 'b'"),
    ((1, 2), {"\udc80": 1}, "sample() got an unexpected keyword argument '\udc80'"),
]


@pytest.mark.parametrize("form", ["fastcall", "tuple_dict"])
@pytest.mark.parametrize("args, kwargs, expected", MATCH_CASES)
def test_matching(binding_check, form, args, kwargs, expected):
    match = binding_check.match_sample if form == "fastcall" else binding_check.match_sample_dict
    if isinstance(expected, str):
        with pytest.raises(TypeError) as error:
            match(*args, **kwargs)
        assert type(error.value) is TypeError
        assert str(error.value) == expected
    else:
        assert match(*args, **kwargs) == expected


@pytest.mark.parametrize("args, kwargs, text", [
    ((1, 2, 3, 4), {}, "required() takes 3 positional arguments but 4 were given"),
    ((), {}, "required() missing 3 required positional arguments: 'x', 'y', and 'z'"),
    ((1,), {"z": 3}, "required() missing 1 required positional argument: 'y'"),
])
def test_matching_all_required(binding_check, args, kwargs, text):
    with pytest.raises(TypeError) as error:
        binding_check.match_required(*args, **kwargs)
    assert str(error.value) == text


def test_matching_without_parameters(binding_check):
    assert binding_check.match_nothing() == ()
    with pytest.raises(TypeError) as one:
        binding_check.match_nothing(1)
    assert str(one.value) == "nothing() takes 0 positional arguments but 1 was given"
    with pytest.raises(TypeError) as two:
        binding_check.match_nothing(1, 2)
    assert str(two.value) == "nothing() takes 0 positional arguments but 2 were given"


# ---- converter kinds and the argument naming rule ------------------------------------

def f32(x):
    with np.errstate(over="ignore"):
        return float(np.array(x, dtype=np.float64).astype(np.float32))


class RaisesFromIndex:
    def __index__(self):
        raise TypeError("inner index failure") from KeyError("root")


class TypeErrorSubclass(TypeError):
    pass


class RaisesSubclassFromIndex:
    def __index__(self):
        raise TypeErrorSubclass("subclass text")


NumpyBoolWithoutTruth = type("bool_", (), {"__module__": "numpy"})
NumpyBoolFailingTruth = type("bool", (), {"__module__": "numpy",
                                          "__bool__": lambda self: 1 / 0})
F32_OVERFLOW_BOUND = 3.4028235677973366e38  # halfway between FLT_MAX and 2**128

CONVERT_OK = [
    ("count", 5, 5), ("count", True, 1), ("count", np.int64(7), 7), ("count", 2**64 - 1, 2**64 - 1),
    ("optional_count", None, None), ("optional_count", MISSING, None), ("optional_count", 0, 0),
    ("optional_signed_count", -5, -5), ("optional_signed_count", None, None),
    ("optional_signed_count", MISSING, None), ("optional_signed_count", np.int32(-2), -2),
    ("real", 1, 1.0), ("real", 0.1, f32(0.1)), ("real", np.float64(2.5), 2.5), ("real", True, 1.0),
    ("real", 1e39, math.inf), ("real", -1e39, -math.inf), ("real", F32_OVERFLOW_BOUND, math.inf),
    ("real", math.nextafter(F32_OVERFLOW_BOUND, 0), f32(3.4028234663852886e38)),
    ("real", 1e-46, 0.0),
    ("flag", True, True), ("flag", False, False), ("flag", np.True_, True), ("flag", np.False_, False),
    ("optional_flag", None, None), ("optional_flag", MISSING, None), ("optional_flag", np.True_, True),
    ("text", "abc", b"abc"), ("text", "h\u00e9", "h\u00e9".encode()), ("text", "", b""),
]


@pytest.mark.parametrize("kind, value, expected", CONVERT_OK)
def test_converters_accept(binding_check, kind, value, expected):
    args = (kind,) if value is MISSING else (kind, value)
    result = binding_check.convert(*args)
    assert result == expected and type(result) is type(expected)


def test_real_keeps_nan(binding_check):
    assert math.isnan(binding_check.convert("real", math.nan))


CONVERT_FAIL = [
    # (kind, value, exception class, exact text or None when the interpreter's text)
    ("count", -1, OverflowError, None),
    ("count", 2**64, OverflowError, None),
    ("count", 3.0, TypeError, "argument 'value': 'float' object cannot be interpreted as an integer"),
    ("count", None, TypeError, "argument 'value': 'NoneType' object cannot be interpreted as an integer"),
    ("count", RaisesSubclassFromIndex(), TypeErrorSubclass, "subclass text"),
    ("optional_count", -1, OverflowError, None),
    ("optional_signed_count", 1.5, TypeError, "argument 'value': 'float' object cannot be interpreted as an integer"),
    ("optional_signed_count", 2**63, OverflowError, None),
    ("real", "1.0", TypeError, "argument 'value': must be real number, not str"),
    ("real", None, TypeError, "argument 'value': must be real number, not NoneType"),
    ("flag", 1, TypeError, "argument 'value': 'int' object cannot be converted to 'bool'"),
    ("flag", None, TypeError, "argument 'value': 'NoneType' object cannot be converted to 'bool'"),
    ("flag", np.array(True), TypeError, "argument 'value': 'ndarray' object cannot be converted to 'bool'"),
    ("flag", NumpyBoolWithoutTruth(), TypeError,
     "argument 'value': object of type 'bool_' does not define a '__bool__' conversion"),
    ("flag", NumpyBoolFailingTruth(), ZeroDivisionError, None),
    ("optional_flag", 0, TypeError, "argument 'value': 'int' object cannot be converted to 'bool'"),
    ("text", b"abc", TypeError, "argument 'value': 'bytes' object cannot be converted to 'str'"),
    ("text", None, TypeError, "argument 'value': 'NoneType' object cannot be converted to 'str'"),
    ("text", "\udc80", UnicodeEncodeError, None),
]


@pytest.mark.parametrize("kind, value, exception, text", CONVERT_FAIL)
def test_converters_refuse(binding_check, kind, value, exception, text):
    with pytest.raises(BaseException) as error:
        binding_check.convert(kind, value)
    assert type(error.value) is exception
    if text is not None:
        assert str(error.value) == text
    else:
        assert not str(error.value).startswith("argument ")


def test_named_type_error_keeps_the_cause_of_the_original(binding_check):
    with pytest.raises(TypeError) as error:
        binding_check.convert("count", RaisesFromIndex())
    assert str(error.value) == "argument 'value': inner index failure"
    assert isinstance(error.value.__cause__, KeyError)


def test_first_failing_argument_is_named(binding_check):
    with pytest.raises(TypeError) as error:
        binding_check.convert(5, "text")
    assert str(error.value) == "argument 'kind': 'int' object cannot be converted to 'str'"


class ArraySubclass(np.ndarray):
    pass


def matrix_cases():
    base = np.arange(12, dtype=np.float32).reshape(3, 4) - 5.5
    unaligned = np.frombuffer(b"\0" + base.tobytes(), dtype=np.float32, offset=1).reshape(3, 4)
    return [
        ("c_order", base, True),
        ("fortran_order", np.asfortranarray(base), False),
        ("negative_strides", base[::-1, ::-2], False),
        ("broadcast_rows", np.broadcast_to(base[0], (3, 4)), False),
        ("unaligned", unaligned, False),
        ("subclass", base.view(ArraySubclass), True),
        ("empty", np.zeros((0, 3), dtype=np.float32), True),
    ]


@pytest.mark.parametrize("label, array, row_major", matrix_cases(), ids=[c[0] for c in matrix_cases()])
def test_float32_matrix_is_read_in_place(binding_check, label, array, row_major):
    rows, cols, values, is_row_major = binding_check.convert("float32_matrix", array)
    assert (rows, cols) == array.shape
    assert values == [float(v) for v in np.asarray(array).ravel(order="C")]
    assert is_row_major == row_major


@pytest.mark.parametrize("value, given", [
    (np.zeros((2, 2), dtype=np.float64), "ndarray"),
    (np.zeros(4, dtype=np.float32), "ndarray"),
    (np.zeros((2, 2, 2), dtype=np.float32), "ndarray"),
    (np.zeros((2, 2), dtype=">f4" if np.little_endian else "<f4"), "ndarray"),
    ([[1.0, 2.0]], "list"),
    (None, "NoneType"),
])
def test_float32_matrix_refuses(binding_check, value, given):
    with pytest.raises(TypeError) as error:
        binding_check.convert("float32_matrix", value)
    assert str(error.value) == (f"argument 'value': '{given}' object cannot be converted to "
                                "'numpy.ndarray[float32, ndim=2]'")


# ---- failures crossing the boundary and the interpreter lock --------------------------

@pytest.mark.parametrize("kind", ["internal", "internal_unlocked"])
def test_internal_failure_derives_from_base_exception(binding_check, kind, capfd):
    with pytest.raises(BaseException) as error:
        binding_check.fail(kind, "broken rule \u00e9")
    failure_type = type(error.value)
    assert failure_type.__name__ == "InternalFailure" and failure_type.__module__ == "quelm"
    assert issubclass(failure_type, BaseException) and not issubclass(failure_type, Exception)
    assert str(error.value) == "broken rule \u00e9"
    assert "broken rule" in capfd.readouterr().err


@pytest.mark.parametrize("kind, text", [
    ("index", "index out of bounds: the len is 3 but the index is 7"),
    # thrown without a diagnostic (a construction size becomes a silent MemoryError),
    # and reported here with one
    ("capacity", "capacity overflow"),
])
def test_engine_failure_texts_reach_python(binding_check, capfd, kind, text):
    with pytest.raises(BaseException) as error:
        binding_check.fail(kind)
    assert type(error.value).__name__ == "InternalFailure"
    assert str(error.value) == text
    assert capfd.readouterr().err == f"quelm internal failure: {text}\n"


def test_other_standard_exceptions_become_internal_failures(binding_check):
    with pytest.raises(BaseException) as error:
        binding_check.fail("std", "vector too long")
    assert type(error.value).__name__ == "InternalFailure"
    assert str(error.value) == "vector too long"


@pytest.mark.parametrize("kind", ["bad_alloc", "bad_alloc_unlocked"])
def test_allocation_failure_is_memory_error(binding_check, kind):
    with pytest.raises(MemoryError):
        binding_check.fail(kind)


@pytest.mark.parametrize("kind", ["value_error", "value_error_unlocked"])
def test_python_errors_pass_unchanged(binding_check, kind):
    with pytest.raises(ValueError) as error:
        binding_check.fail(kind, "fixed text")
    assert type(error.value) is ValueError and str(error.value) == "fixed text"


def test_lock_is_released_inside_and_held_after(binding_check):
    assert binding_check.lock_states() == (False, True)


# ---- messages carry the caller's text whole ------------------------------------------

class RefusesIndex:
    """An argument whose __index__ raises TypeError with the given text."""

    def __init__(self, text):
        self.text = text

    def __index__(self):
        raise TypeError(self.text)


NUL_DATA = np.zeros((12, 4), np.float32)
NO_PAIRS = np.zeros(0, np.int32)


@pytest.mark.parametrize("call, error, text", [
    (lambda: quelm.QUELM(NUL_DATA, metric="l2\x00zz"), ValueError, "Unknown metric: l2\x00zz"),
    (lambda: quelm.QUELM(NUL_DATA, metric="cosine", normalize=True, cosine_distance_mode="int8\x00zz"),
     ValueError, "Unknown cosine_distance_mode: int8\x00zz; expected 'log', 'direct', 'int8', 'sq8u', or 'sq8p'"),
    (lambda: quelm.QUELM(NUL_DATA, tree_quantization="none\x00zz"),
     ValueError, "Unknown tree_quantization: none\x00zz; expected 'none' or 'int8'"),
    (lambda: quelm.QUELM(NUL_DATA, tree_build_strategy="auto\x00zz"),
     ValueError, "Unknown tree_build_strategy: auto\x00zz; expected 'auto', 'depth_first', or 'breadth_first'"),
    (lambda: quelm.benchmark_distances(NUL_DATA, NO_PAIRS, NO_PAIRS, metric="dot\x00zz"), ValueError,
     "Unknown benchmark distance metric: dot\x00zz (expected one of: sqeuclidean, euclidean, cosine, dot, "
     "inner_product)"),
    (lambda: quelm.QUELM(NUL_DATA, n_neighbors=RefusesIndex("bad\x00tail")),
     TypeError, "argument 'n_neighbors': bad\x00tail"),
    (lambda: quelm.QUELM(NUL_DATA, **{"metric\x00zz": "l2"}),
     TypeError, "QUELM.__new__() got an unexpected keyword argument 'metric\x00zz'"),
])
def test_messages_keep_embedded_nul_and_tail(call, error, text):
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    assert str(raised.value) == text


def test_internal_failure_keeps_embedded_nul_and_tail(binding_check, capfd):
    with pytest.raises(BaseException) as raised:
        binding_check.fail("internal", "broken\x00tail")
    assert type(raised.value).__name__ == "InternalFailure"
    assert str(raised.value) == "broken\x00tail"
    assert capfd.readouterr().err == "quelm internal failure: broken\x00tail\n"


# ---- simd_info text for every feature combination ------------------------------------

def test_simd_text_for_feature_words(binding_check):
    bits = binding_check.feature_bits()
    order = ["AVX-512F", "AVX2", "FMA", "SSE4.1"]
    for mask in range(16):
        names = [name for i, name in enumerate(order) if mask >> i & 1]
        word = bits["probed"]
        for name in names:
            word |= bits[name]
        assert binding_check.simd_text(word) == (", ".join(names) if names else "Scalar (no SIMD)")


def test_no_references_leak(binding_check):
    import sys
    array = np.ones((2, 3), dtype=np.float32)
    cause_source = RaisesFromIndex()
    text = "some text"
    before = [sys.getrefcount(o) for o in (array, cause_source, text)]
    for _ in range(200):
        binding_check.convert("float32_matrix", array)
        binding_check.match_sample(array, text, d=cause_source)
        binding_check.match_sample_dict(array, text, d=cause_source)
        with pytest.raises(TypeError):
            binding_check.convert("count", cause_source)
        with pytest.raises(TypeError):
            binding_check.match_sample(array, a=text)
    assert [sys.getrefcount(o) for o in (array, cause_source, text)] == before
