"""The set-up scripts' choice of interpreter: as it is where it accepts installs, a
project-local .venv where it refuses them."""
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]

CHOOSE = '. ./python-env; printf "%s\\n" "$PY"'


def refuses_installs(python):
    probe = ("import os, sys, sysconfig; sys.exit(0 if sys.prefix == sys.base_prefix and "
             "os.path.isfile(os.path.join(sysconfig.get_path('stdlib'), 'EXTERNALLY-MANAGED')) else 1)")
    return subprocess.run([python, "-c", probe], capture_output=True).returncode == 0


def choose(tmp_path, python, **extra_env):
    env = {k: v for k, v in os.environ.items() if k != "VIRTUAL_ENV"}
    env.update(PYTHON=python, **extra_env)
    shutil.copy(REPO / "scripts" / "python-env", tmp_path / "python-env")
    done = subprocess.run(["bash", "-c", CHOOSE], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()[-1]


def test_an_interpreter_that_accepts_installs_is_used_as_it_is(tmp_path):
    if refuses_installs(sys.executable):
        pytest.skip("the interpreter running the tests refuses installs")
    assert choose(tmp_path, sys.executable) == sys.executable
    assert not (tmp_path / ".venv").exists()


def test_a_marked_interpreter_gets_one_project_local_venv(tmp_path):
    marked = next((p for p in ("/usr/bin/python3", shutil.which("python3") or "")
                   if p and os.path.exists(p) and refuses_installs(p)), None)
    if marked is None:
        pytest.skip("no interpreter here refuses installs")
    venv_python = str(tmp_path / ".venv" / "bin" / "python")
    assert choose(tmp_path, marked) == venv_python
    made = (tmp_path / ".venv" / "pyvenv.cfg").stat().st_mtime_ns
    # Made once: a second run reuses it.
    assert choose(tmp_path, marked) == venv_python
    assert (tmp_path / ".venv" / "pyvenv.cfg").stat().st_mtime_ns == made
    # The environment it made accepts installs.
    assert not refuses_installs(venv_python)
    # Inside an active virtual environment the interpreter is taken as named.
    active = tmp_path / "active"
    active.mkdir()
    assert choose(active, marked, VIRTUAL_ENV=str(tmp_path / ".venv")) == marked
    assert not (active / ".venv").exists()
