"""build_stats and storage_info(): key orders, the computed figures, storage formulas."""
import math

import numpy as np
import pytest

from member_cases import build, gaussian, quantized, run_python, unit_rows

BUILD_STATS_KEYS = [
    "forest_seconds", "leaf_initialization_seconds", "candidate_seconds", "update_seconds",
    "candidate_phases", "update_generation_seconds", "update_application_seconds", "updates",
    "nn_descent_seconds", "sort_seconds", "distance_correction_seconds", "raw_graph_seconds",
    "search_graph_seconds", "layout_seconds", "total_seconds",
]
PHASE_KEYS = ["initialization", "forward", "reverse", "mark", "release"]
STORAGE_KEYS = [
    "encoding", "graph_only", "graph_bytes", "code_bytes", "metadata_bytes", "retained_fp32_bytes",
    "encode_seconds", "tree_code_bytes", "tree_scale_bytes", "tree_offset_bytes", "tree_topology_bytes",
    "hypothetical_releasable_fp32_tree_bytes", "released_fp32_tree_bytes", "released_fp32_data_bytes",
    "retained_fp32_tree_topology_bytes", "allocated_bytes", "bytes_per_vector",
]
TREE_KEYS = STORAGE_KEYS[7:13]

N, D, K = 240, 8, 10


def kinds():
    return {
        "fp32": lambda: build(gaussian(N, D), n_neighbors=K),
        "graph_only": lambda: build(gaussian(N, D), n_neighbors=K, graph_only=True),
        "int8": lambda: quantized("int8", data=unit_rows(N, D), n_neighbors=K),
    }


def nn_descent_sum(stats):
    candidates = 0.0
    for x in stats["candidate_seconds"]:
        candidates += x
    updates = 0.0
    for x in stats["update_seconds"]:
        updates += x
    return ((stats["forest_seconds"] + stats["leaf_initialization_seconds"]) + candidates) + updates


def allocated(info):
    return (info["tree_code_bytes"] + info["tree_scale_bytes"] + info["tree_offset_bytes"] + info["code_bytes"]
            + info["metadata_bytes"] + info["retained_fp32_bytes"] + info["tree_topology_bytes"]
            + info["retained_fp32_tree_topology_bytes"])


@pytest.mark.parametrize("kind", ["fp32", "graph_only", "int8"])
def test_build_stats_layout(kind):
    index = kinds()[kind]()
    stats = index.build_stats
    assert list(stats) == BUILD_STATS_KEYS
    assert list(stats["candidate_phases"]) == PHASE_KEYS
    n_iterations = len(stats["candidate_seconds"])
    assert n_iterations >= 1
    for key in ("update_seconds", "update_generation_seconds", "update_application_seconds", "updates"):
        assert len(stats[key]) == n_iterations
    for key in PHASE_KEYS:
        assert len(stats["candidate_phases"][key]) == n_iterations
        assert all(type(x) is float for x in stats["candidate_phases"][key])
    assert all(type(x) is int and x >= 0 for x in stats["updates"])
    assert all(type(stats[key]) is float for key in BUILD_STATS_KEYS
               if key not in ("candidate_seconds", "update_seconds", "candidate_phases",
                              "update_generation_seconds", "update_application_seconds", "updates"))
    assert stats["nn_descent_seconds"] == nn_descent_sum(stats)  # bit for bit
    assert stats is not index.build_stats


def test_preparation_times():
    index = build(gaussian(N, D))
    before = index.build_stats
    assert before["search_graph_seconds"] == 0.0 and before["layout_seconds"] == 0.0
    assert index.is_prepared is False  # reading the statistics does not prepare
    index.prepare()
    after = index.build_stats
    assert after["search_graph_seconds"] > 0.0
    assert math.isclose(after["total_seconds"],
                         before["total_seconds"] + after["search_graph_seconds"] + after["layout_seconds"],
                         rel_tol=1e-12)
    for key in BUILD_STATS_KEYS[:9]:
        assert after[key] == before[key]
    graph_only = build(gaussian(N, D), graph_only=True).build_stats
    assert graph_only["search_graph_seconds"] == 0.0 and graph_only["layout_seconds"] == 0.0


def test_storage_fp32():
    index = build(gaussian(N, D), n_neighbors=K)
    for _ in range(2):  # before and after preparation
        info = index.storage_info()
        assert list(info) == STORAGE_KEYS
        assert info["encoding"] == "fp32" and info["graph_only"] is False
        assert info["code_bytes"] == info["graph_bytes"] == info["allocated_bytes"] == 4 * N * D
        for key in STORAGE_KEYS[4:16]:
            if key not in ("graph_bytes", "code_bytes", "allocated_bytes"):
                assert info[key] == 0, key
        assert type(info["encode_seconds"]) is float and info["encode_seconds"] == 0.0
        assert info["bytes_per_vector"] == 4.0 * D
        index.prepare()
    assert index.is_prepared is True


def test_storage_graph_only():
    info = build(gaussian(N, D), n_neighbors=K, graph_only=True).storage_info()
    assert list(info) == STORAGE_KEYS
    assert info["encoding"] == "graph_only" and info["graph_only"] is True
    assert info["code_bytes"] == info["metadata_bytes"] == 4 * N * K
    assert info["graph_bytes"] == info["allocated_bytes"] == 8 * N * K
    assert all(info[key] == 0 for key in TREE_KEYS + ["released_fp32_data_bytes", "retained_fp32_bytes",
                                                      "retained_fp32_tree_topology_bytes"])
    assert info["bytes_per_vector"] == 8.0 * K


ENCODINGS = {"int8": "int8_per_vector_cosine", "sq8u": "sq8u_global_symmetric",
             "sq8p": "sq8p_per_vector_symmetric"}


@pytest.mark.parametrize("mode", ["int8", "sq8u", "sq8p"])
@pytest.mark.parametrize("retain", [True, False])
def test_storage_quantized_float_trees(mode, retain):
    index = quantized(mode, data=unit_rows(N, D), n_neighbors=K, retain_fp32_data=retain)
    info = index.storage_info()
    assert list(info) == STORAGE_KEYS
    hyperplanes, offsets, children, leaves = index.export_search_tree()
    tree_values = hyperplanes.size + offsets.size
    assert info["encoding"] == ENCODINGS[mode] and info["graph_only"] is False
    assert info["code_bytes"] == N * D and info["metadata_bytes"] == 4 * N
    assert info["graph_bytes"] == N * D + 4 * N
    assert info["retained_fp32_bytes"] == 4 * ((N * D if retain else 0) + N * K + tree_values)
    assert info["released_fp32_data_bytes"] == (0 if retain else 4 * N * D)
    assert info["retained_fp32_tree_topology_bytes"] == 8 * len(children) + 4 * len(leaves)
    assert all(info[key] == 0 for key in TREE_KEYS)
    assert info["encode_seconds"] > 0.0
    assert info["allocated_bytes"] == allocated(info)
    assert info["bytes_per_vector"] == info["allocated_bytes"] / N


@pytest.mark.parametrize("mode", ["int8", "sq8p"])
def test_storage_quantized_int8_trees(mode):
    plain = quantized(mode, data=unit_rows(N, D), n_neighbors=K)
    hyperplanes, offsets, children, leaves = plain.export_search_tree()
    info = quantized(mode, data=unit_rows(N, D), n_neighbors=K, tree_quantization="int8").storage_info()
    # rerank width 0 with int8 trees releases the float32 data by default
    assert info["released_fp32_data_bytes"] == 4 * N * D
    assert info["retained_fp32_bytes"] == 4 * N * K
    assert info["retained_fp32_tree_topology_bytes"] == 0
    assert info["released_fp32_tree_bytes"] == 4 * (hyperplanes.size + offsets.size) + 8 * len(children) + 4 * len(leaves)
    assert info["tree_offset_bytes"] == 4 * len(offsets)
    assert info["tree_topology_bytes"] == 8 * len(children) + 4 * len(leaves)
    assert info["tree_code_bytes"] > 0 and info["tree_scale_bytes"] > 0
    assert info["hypothetical_releasable_fp32_tree_bytes"] == 0
    assert info["allocated_bytes"] == allocated(info)


def test_empty_index_bytes_per_vector():
    run_python("""
        import math
        import numpy as np
        import quelm
        for options in ({}, {"graph_only": True}, {"metric": "cosine", "normalize": True,
                                                   "cosine_distance_mode": "int8"}):
            info = quelm.QUELM(np.zeros((0, 4), np.float32), **options).storage_info()
            # IEEE division by zero points: NaN for no bytes, +inf otherwise
            if info["allocated_bytes"] == 0:
                assert math.isnan(info["bytes_per_vector"])
            else:
                assert info["bytes_per_vector"] == math.inf
    """)
