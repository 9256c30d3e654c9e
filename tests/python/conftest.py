import importlib
import os
import sys
import sysconfig
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def binding_check():
    """The binding layer's check module, built next to quelm and never installed."""
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    # A module built with the sanitizers loads only with their runtime preloaded, and
    # then the sanitized one is the one to check.
    sanitized = "libasan" in os.environ.get("LD_PRELOAD", "")
    found = sorted((p for p in (REPO / "build").glob(f"*/binding/_quelm_binding_check{suffix}")
                    if (p.parts[-3] == "sanitize") == sanitized),
                   key=lambda p: p.stat().st_mtime)
    if not found:
        pytest.skip("binding check module not built (pip install . builds it)")
    directory = str(found[-1].parent)
    sys.path.insert(0, directory)
    try:
        return importlib.import_module("_quelm_binding_check")
    finally:
        sys.path.remove(directory)
