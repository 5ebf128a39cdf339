"""The module object, the class object and what a process sees of them."""

import ast
import copy
import ctypes
import gc
import glob
import inspect
import json
import os
import pickle
import re
import subprocess
import weakref

import pytest

import tamsorn
from tamsorn import Tamsorn
from conftest import ROOT
from helpers import run_python


def test_module_holds_the_class_and_all():
    assert type(tamsorn.__all__) is list
    assert tamsorn.__all__ == ["Tamsorn"]
    assert tamsorn.Tamsorn is Tamsorn
    assert type(tamsorn.__doc__) is str and tamsorn.__doc__ == ""
    assert {name for name in vars(tamsorn) if not name.startswith("__")} == {
        "Tamsorn"}


def test_class_names_itself_and_its_module():
    assert Tamsorn.__name__ == "Tamsorn"
    assert Tamsorn.__qualname__ == "Tamsorn"
    assert Tamsorn.__module__ == "tamsorn"


@pytest.mark.parametrize("name, signature", [
    ("insert", "($self, id, vector, metadata=None)"),
    ("search", "($self, query, k)"),
    ("get", "($self, id)"),
    ("get_all", "($self)"),
    ("delete", "($self, id)"),
])
def test_methods_carry_their_text_signatures(name, signature):
    method = getattr(Tamsorn, name)
    assert method.__text_signature__ == signature
    assert not method.__doc__


def test_class_carries_its_text_signature():
    assert Tamsorn.__text_signature__ == "(path)"
    assert list(inspect.signature(Tamsorn).parameters) == ["path"]
    assert not Tamsorn.__doc__


def test_class_offers_the_five_methods_and_nothing_else():
    own = set(vars(Tamsorn)) - {"__new__", "__doc__", "__module__"}
    assert own == {"insert", "search", "get", "get_all", "delete"}


def test_class_cannot_be_subclassed():
    with pytest.raises(TypeError):
        class Derived(Tamsorn):
            pass


@pytest.mark.parametrize("make", [
    lambda db: object.__new__(Tamsorn),
    lambda db: copy.copy(db),
    lambda db: pickle.dumps(db),
])
def test_no_instance_comes_into_being_without_an_open_file(db, make):
    with pytest.raises(TypeError):
        make(db)


def test_instance_takes_no_attributes(db):
    with pytest.raises(AttributeError):
        db.anything = 1


def test_instance_cannot_be_referenced_weakly(db):
    with pytest.raises(TypeError):
        weakref.ref(db)


def test_instance_is_not_tracked_by_the_cyclic_collector(db):
    assert not gc.is_tracked(db)


def test_second_initialisation_fails_and_the_first_module_keeps_working(db):
    library = ctypes.PyDLL(tamsorn.__file__)
    library.PyInit_tamsorn.restype = ctypes.py_object
    with pytest.raises(ImportError) as raised:
        library.PyInit_tamsorn()
    assert raised.value.args == (
        "PyO3 modules compiled for CPython 3.8 or older may only be "
        "initialized once per interpreter process",)
    db.insert("a", [1.0])
    assert tamsorn.Tamsorn is Tamsorn and db.get_all() == [("a", None)]


def test_import_gives_no_warning():
    result = run_python("import tamsorn", "-W", "error")
    assert result.returncode == 0, result.stderr
    result = run_python("import warnings; warnings.simplefilter('error'); "
                        "import tamsorn")
    assert result.returncode == 0, result.stderr


# An internal failure: the query's items are endless 1.0s, held without
# Python memory, under an address-space limit that the vector outgrows.
PANIC = r"""
import itertools, json, resource, sys, tempfile
from tamsorn import Tamsorn

class Endless:
    def __len__(self): return 0
    def __getitem__(self, i): return 1.0
    def __iter__(self): return itertools.repeat(1.0, 1 << 31)

db = Tamsorn(tempfile.mkdtemp() + "/db")
with open("/proc/self/statm") as statm:
    pages = int(statm.read().split()[0])
_, hard = resource.getrlimit(resource.RLIMIT_AS)
limit = pages * resource.getpagesize() + (256 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
outcome = {}
try:
    db.search(Endless(), 1)
except Exception:
    outcome["caught_as"] = "Exception"
except BaseException as error:
    outcome["caught_as"] = "BaseException"
    outcome["type"] = type(error).__module__ + "." + type(error).__qualname__
    outcome["args"] = [type(arg).__name__ for arg in error.args]
resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
db.insert("after", [1.0])
outcome["after"] = db.get_all()
print(json.dumps(outcome))
"""


def test_internal_failure_raises_panic_exception_and_releases_the_instance():
    result = run_python(PANIC)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {
        "caught_as": "BaseException",
        "type": "pyo3_runtime.PanicException",
        "args": ["str"],
        "after": [["after", None]],
    }


def candidate_interpreters():
    """Every python3 and python3.N in pyenv's versions (under PYENV_ROOT,
    else ~/.pyenv), in the usual system folders and on PATH."""
    pyenv_root = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    folders = glob.glob(os.path.join(pyenv_root, "versions", "*", "bin"))
    folders += ["/usr/bin", "/usr/local/bin"]
    folders += os.environ.get("PATH", "").split(os.pathsep)
    for folder in folders:
        for candidate in sorted(glob.glob(os.path.join(folder, "python3*"))):
            if re.fullmatch(r"python3(\.\d+)?", os.path.basename(candidate)):
                yield candidate


def other_interpreters():
    """One of each CPython 3.8 or newer found on the machine."""
    found = {}
    for candidate in candidate_interpreters():
        try:
            probe = subprocess.run(
                [candidate, "-c", "import sys, platform; print("
                 "platform.python_implementation(), *sys.version_info[:2])"],
                capture_output=True, text=True, timeout=30)
        except OSError:
            continue
        words = probe.stdout.split()
        if probe.returncode == 0 and words[0] == "CPython":
            version = (int(words[1]), int(words[2]))
            if version >= (3, 8):
                found.setdefault(version, candidate)
    return [found[version] for version in sorted(found)]


INTERPRETERS = other_interpreters()

FEW_CALLS = r"""
import tempfile
from tamsorn import Tamsorn
db = Tamsorn(tempfile.mkdtemp() + "/db")
db.insert("a", [1.0, 0.0], '{"n": 1}')
db.insert("b", (0.0, 1.0))
print(db.search([1.0, 0.0], 1), db.get("a"), db.get_all())
try:
    db.get(5)
except TypeError as error:
    print(error)
"""


@pytest.mark.parametrize("interpreter", INTERPRETERS or [
    pytest.param(None, marks=pytest.mark.skip("no other CPython 3.8+ here"))])
def test_module_works_under_other_interpreters(interpreter):
    result = run_python(FEW_CALLS, interpreter=interpreter)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "[('a', 1.0, '{\"n\":1}')] {\"n\":1} "
        "[('a', '{\"n\":1}'), ('b', None)]",
        "argument 'id': 'int' object cannot be converted to 'PyString'",
    ]


def stub_parameters():
    """Parameter names per method in the shipped type stub."""
    tree = ast.parse((ROOT / "tamsorn.pyi").read_text())
    (stub,) = [node for node in tree.body
               if isinstance(node, ast.ClassDef) and node.name == "Tamsorn"]
    return {function.name: [argument.arg for argument in function.args.args]
            for function in stub.body if isinstance(function, ast.FunctionDef)}


def test_type_stub_matches_the_module():
    runtime = {name: list(inspect.signature(getattr(Tamsorn, name)).parameters)
               for name in ["insert", "search", "get", "get_all", "delete"]}
    runtime["__new__"] = ["cls"] + list(inspect.signature(Tamsorn).parameters)
    assert stub_parameters() == runtime
