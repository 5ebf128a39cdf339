"""The file lock: one open instance per file, across instances and across
processes, released when the last reference goes."""

import subprocess
import sys

import pytest

from tamsorn import Tamsorn
from helpers import module_environment, run_python

LOCKED = ("Storage error: Database error: Database already open. "
          "Cannot acquire lock.")


def test_second_instance_on_one_file_is_refused_until_the_first_goes(path):
    first = Tamsorn(path)
    first.insert("a", [1.0])
    with pytest.raises(RuntimeError) as raised:
        Tamsorn(path)
    assert raised.value.args == (LOCKED,)
    assert str(raised.value) == LOCKED
    first.insert("b", [1.0])  # the holder is not affected
    del first
    assert Tamsorn(path).get_all() == [("a", None), ("b", None)]


HOLD = r"""
import sys
from tamsorn import Tamsorn
db = Tamsorn(sys.argv[1])
db.insert("child", [1.0])
print("open", flush=True)
sys.stdin.readline()
"""


def test_lock_holds_across_processes(path):
    child = subprocess.Popen(
        [sys.executable, "-c", HOLD, path], env=module_environment(),
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "open\n"
        with pytest.raises(RuntimeError) as raised:
            Tamsorn(path)
        assert raised.value.args == (LOCKED,)
    finally:
        child.communicate("\n", timeout=60)
    assert Tamsorn(path).get_all() == [("child", None)]


def test_other_process_is_refused_while_this_one_holds(path):
    db = Tamsorn(path)
    result = run_python(
        "import sys\nfrom tamsorn import Tamsorn\n"
        "try:\n    Tamsorn(sys.argv[1])\n"
        "except RuntimeError as error:\n    print(error.args)", path)
    assert result.stdout == repr((LOCKED,)) + "\n", result.stderr
    del db


def test_unopenable_path_names_both_layers(tmp_path):
    with pytest.raises(RuntimeError) as raised:
        Tamsorn(str(tmp_path / "missing" / "db"))
    assert raised.value.args[0].startswith(
        "Storage error: Database error: I/O error: ")
    assert len(raised.value.args) == 1
