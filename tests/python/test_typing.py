"""The type stub against the module and against a user's script, where mypy
(and numpy, for the script) are installed."""

import os
import shutil
import subprocess
import sys

import pytest

from conftest import MODULE_DIR, ROOT

pytest.importorskip("mypy")

USER_SCRIPT = '''
import numpy as np
from tamsorn import Tamsorn

db = Tamsorn("vectors.db")
db.insert("a", np.zeros(3, dtype=np.float32), '{"k": 1}')
db.insert("b", [1.0, 2, 3])
db.insert("c", (1.0, 2.0))
db.insert("d", range(3))
db.insert("e", np.arange(4))
hits = db.search(np.ones(3), 5) + db.search([1.0, 0.0], np.int64(3))
scores = [score + 1.0 for _, score, _ in hits]
'''

# Each line is a call that fails at run time and must fail the check too.
WRONG_SCRIPT = '''
from tamsorn import Tamsorn

db = Tamsorn("vectors.db")
db.insert("a", "123")
db.insert("b", 1.0)
db.search(["1"], 1)
db.insert(1, [1.0])
'''


def mypy(*args, cwd):
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(cwd / "cache"),
         *args], cwd=cwd, capture_output=True, text=True, timeout=300)


@pytest.fixture
def stub_dir(tmp_path):
    shutil.copyfile(ROOT / "tamsorn.pyi", tmp_path / "tamsorn.pyi")
    return tmp_path


def test_script_passing_lists_tuples_and_arrays_checks_strictly(stub_dir):
    pytest.importorskip("numpy")
    (stub_dir / "user.py").write_text(USER_SCRIPT)
    checked = mypy("--strict", "user.py", cwd=stub_dir)
    assert checked.returncode == 0, checked.stdout


def test_script_passing_what_fails_at_run_time_does_not_check(stub_dir):
    (stub_dir / "wrong.py").write_text(WRONG_SCRIPT)
    checked = mypy("--strict", "wrong.py", cwd=stub_dir)
    errors = [line for line in checked.stdout.splitlines() if ": error:" in line]
    assert [line.split(":")[1] for line in errors] == ["5", "6", "7", "8"], errors


def test_stub_matches_the_module(stub_dir):
    checked = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "tamsorn"],
        cwd=stub_dir, capture_output=True, text=True, timeout=300,
        env=dict(os.environ, MYPYPATH=str(stub_dir),
                 PYTHONPATH=os.path.abspath(MODULE_DIR)))
    assert checked.returncode == 0, checked.stdout + checked.stderr
