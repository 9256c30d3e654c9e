import importlib.util
import sysconfig
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def binding_check():
    """The binding layer's check module, built next to quelm and never installed."""
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    found = sorted((REPO / "build").glob(f"*/binding/_quelm_binding_check{suffix}"),
                   key=lambda p: p.stat().st_mtime)
    if not found:
        pytest.skip("binding check module not built (pip install . builds it)")
    spec = importlib.util.spec_from_file_location("_quelm_binding_check", found[-1])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
