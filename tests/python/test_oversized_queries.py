"""Query sizes the machine could never hold: k, the query-time widths and the widths
stored at construction. They are refused with MemoryError before any lock or scratch is
taken, the refusals that need no memory (ValueError) win over them, and the object goes
on answering exactly as a freshly built twin does."""
import json

import numpy as np
import pytest

from member_cases import (QUANTIZED_UNSUPPORTED, RELEASED_DATA, SEARCH_DISABLED, build, gaussian, quantized,
                          run_python, unit_rows)

OVERSIZED = 2**40  # neighbours: far more than any machine's memory holds at 56 bytes each
MODES = ["int8", "sq8u", "sq8p"]
KINDS = ["euclidean", "cosine"] + MODES + ["graph_only"]
CALLS = ["query", "query_quantized", "query_one", "query_one_indices", "query_one_indices_quantized"]
CALL_ARGUMENTS = ["k", "candidate_width", "rerank_width"]
STORED_ARGUMENTS = ["quantized_candidate_width", "quantized_rerank_width"]


def is_refusal(outcome):
    return len(outcome) == 2 and isinstance(outcome[0], str)


def takes_widths(call):
    return call.endswith("quantized")


def expected_refusal(kind, call, argument):
    """The first call's outcome: (exception name, text), or None when it answers."""
    if kind == "graph_only":
        return ["ValueError", SEARCH_DISABLED]
    if takes_widths(call) and kind not in MODES:
        return ["ValueError", QUANTIZED_UNSUPPORTED]
    if argument in STORED_ARGUMENTS and (takes_widths(call) or kind not in MODES):
        return None  # this search does not use the stored widths
    return ["MemoryError", ""]


CASES = [(kind, call, argument) for kind in KINDS for call in CALLS
         for argument in CALL_ARGUMENTS + STORED_ARGUMENTS
         if argument not in ("candidate_width", "rerank_width") or takes_widths(call)]

# Runs in a child: if a size were not refused, its allocation could take the machine's
# memory and end the interpreter. For each case: the refused call twice, then every
# query of the object at an ordinary size, next to the same queries on a fresh twin.
CHILD = """
import json
import numpy as np
from member_cases import build, quantized, gaussian, unit_rows

CASES = json.loads({cases!r})
OVERSIZED = {oversized}
CALLS = {calls!r}
DATA = {{"plain": gaussian(120, 8), "unit": unit_rows(120, 8)}}
Q = unit_rows(4, 8, seed=3)

def make(kind, options):
    if kind == "euclidean":
        return build(DATA["plain"], **options)
    if kind == "graph_only":
        return build(DATA["plain"], graph_only=True, **options)
    if kind == "cosine":
        return build(DATA["unit"], metric="cosine", normalize=True, **options)
    return quantized(kind, data=DATA["unit"], **options)

def outcome(action):
    try:
        result = action()
    except BaseException as error:
        return [type(error).__name__, str(error)]
    if isinstance(result, tuple):
        return [r.tolist() for r in result]
    return result.tolist()

def call(index, name, **arguments):
    query = Q if name in ("query", "query_quantized") else Q[0]
    return getattr(index, name)(query, **arguments)

def ordinary(index):
    answers = {{name: outcome(lambda: call(index, name, k=5)) for name in CALLS}}
    answers["neighbor_graph"] = outcome(lambda: index.neighbor_graph)
    return answers

twins = {{}}
report = {{}}
for kind, name, argument in CASES:
    options = {{argument: OVERSIZED}} if argument.startswith("quantized_") else {{}}
    arguments = {{"k": 5}} if options else {{argument: OVERSIZED}}
    index = make(kind, options)
    first = outcome(lambda: call(index, name, **arguments))
    again = outcome(lambda: call(index, name, **arguments))
    key = (kind, argument if options else "")
    if key not in twins:
        twins[key] = ordinary(make(kind, options))
    report["-".join((kind, name, argument))] = {{
        "first": first, "again": again, "after": ordinary(index), "twin": twins[key]}}
print(json.dumps(report))
"""


@pytest.fixture(scope="module")
def report():
    code = CHILD.format(cases=json.dumps(CASES), oversized=OVERSIZED, calls=CALLS)
    return json.loads(run_python(code, timeout=300))


@pytest.mark.parametrize("kind, call, argument", CASES)
def test_oversized_call_leaves_the_object_working(report, kind, call, argument):
    case = report["-".join((kind, call, argument))]
    expected = expected_refusal(kind, call, argument)
    if expected is None:
        assert not is_refusal(case["first"]), case["first"]
    else:
        assert case["first"] == expected
    assert case["again"] == case["first"]
    assert case["after"] == case["twin"]
    # and the object answers an ordinary query
    after = case["after"]
    if kind == "graph_only":
        assert after["query_one"] == ["ValueError", SEARCH_DISABLED]
        assert np.array(after["neighbor_graph"][0]).shape == (120, 10)
    elif kind in MODES and argument in STORED_ARGUMENTS:
        # its stored widths stay out of reach; the query-time widths answer
        assert after["query_one"] == ["MemoryError", ""]
        assert after["query_one_indices_quantized"] == after["query_quantized"][0][0]
    else:
        assert after["query_one"][0] == after["query"][0][0] == after["query_one_indices"]
        assert len(after["query_one"][0]) == 5 and -1 not in after["query_one"][0]


# ---- ValueErrors that need no memory come before the size refusal ----------------------

Q = unit_rows(3, 8, seed=5)


@pytest.mark.parametrize("options, call, arguments, text", [
    ({}, "query_quantized", {"k": 2**62}, QUANTIZED_UNSUPPORTED),
    ({}, "query_one_indices_quantized", {"k": 2**62}, QUANTIZED_UNSUPPORTED),
    ({}, "query_quantized", {"k": 2**62, "rerank_width": 2**63}, QUANTIZED_UNSUPPORTED),
    ({"cosine_distance_mode": "direct"}, "query_quantized", {"k": 2**64 - 1}, QUANTIZED_UNSUPPORTED),
    ({"cosine_distance_mode": "int8", "retain_fp32_data": False}, "query_quantized",
     {"k": 2**62, "rerank_width": 2**63}, RELEASED_DATA),
    ({"cosine_distance_mode": "sq8p", "retain_fp32_data": False}, "query_one_indices_quantized",
     {"k": 2**62, "rerank_width": 2**63}, RELEASED_DATA),
    ({"cosine_distance_mode": "int8", "retain_fp32_data": False}, "query_quantized",
     {"k": 2**40, "candidate_width": 2**41, "rerank_width": 2**40}, RELEASED_DATA),
])
def test_value_errors_win_over_the_size_refusal(options, call, arguments, text):
    index = build(unit_rows(100, 8), metric="cosine", normalize=True, **options)
    query = Q if call == "query_quantized" else Q[0]
    with pytest.raises(ValueError) as raised:
        getattr(index, call)(query, **arguments)
    assert str(raised.value) == text
    if "cosine_distance_mode" not in options:
        assert index.is_prepared is False


def test_released_data_without_rerank_still_refuses_the_size():
    # no rerank asked: the search would run, so its size is what is refused
    index = quantized("int8", retain_fp32_data=False)
    with pytest.raises(MemoryError):
        index.query_quantized(Q, k=2**62)
    assert index.query_one_indices_quantized(Q[0], k=4).shape == (4,)
