"""An instance inherited by a child made by os.fork(). The file, its log and
its lock belong to the process that opened it: in the child, reads go on from
memory, writes are refused, and dropping the instance closes nothing the
parent relies on. Each scenario runs in an interpreter of its own, which the
scenario may kill."""

import ast
import signal
import sqlite3

import pytest

from helpers import run_python
from tamsorn import Tamsorn

INHERITED = ("Storage error: Transaction error: the database was opened by "
             "another process; an instance inherited through fork() cannot "
             "write")
LOCKED = ("Storage error: Database error: Database already open. "
          "Cannot acquire lock.")


def integrity(path):
    connection = sqlite3.connect(path)
    try:
        return connection.execute("PRAGMA integrity_check").fetchone()[0]
    finally:
        connection.close()


# The child reads, tries its write, reports each result on a pipe and ends;
# the parent reads the reports to their end, waits for the child, writes,
# prints each write that returned, and is killed.
KILLED_AFTER_CHILD = r"""
import os, signal, sys
from tamsorn import Tamsorn

path, write, ending = sys.argv[1:]
db = Tamsorn(path)
db.insert("a", [1.0, 0.0], '{"n":1}')
db.insert("b", [0.0, 1.0])
reports, report_end = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(reports)
    def report(value):
        os.write(report_end, (repr(value) + "\n").encode())
    report(db.get_all())
    report(db.get("a"))
    report([hit[0] for hit in db.search([1.0, 0.0], 2)])
    try:
        if write == "insert":
            db.insert("child", [1.0, 1.0])
        elif write == "delete":
            db.delete("a")
        report(None)
    except RuntimeError as error:
        report(str(error))
    if ending == "drop":
        del db
        os._exit(0)
    sys.exit(0)  # the interpreter's finalizers drop the instance
os.close(report_end)
with os.fdopen(reports) as child_reports:
    for line in child_reports:
        print("reported", line, end="", flush=True)
_, status = os.waitpid(pid, 0)
print("child status", status, flush=True)
db.insert("c", [1.0, 1.0])
print("acknowledged insert c", flush=True)
db.delete("b")
print("acknowledged delete b", flush=True)
db.insert("d", [0.5, 0.5], '"late"')
print("acknowledged insert d", flush=True)
os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.mark.parametrize("ending", ["drop", "exit"])
@pytest.mark.parametrize("write", ["none", "insert", "delete"])
def test_child_never_touches_the_parents_file(path, write, ending):
    run = run_python(KILLED_AFTER_CHILD, path, write, ending)
    assert run.returncode == -signal.SIGKILL, run.stderr
    lines = run.stdout.splitlines()
    child = [ast.literal_eval(line[len("reported "):]) for line in lines
             if line.startswith("reported ")]
    assert child == [[("a", '{"n":1}'), ("b", None)], '{"n":1}', ["a", "b"],
                     None if write == "none" else INHERITED], run.stderr
    assert lines[len(child):] == [
        "child status 0", "acknowledged insert c", "acknowledged delete b",
        "acknowledged insert d"]
    # Every acknowledged write of the parent, no write of the child.
    assert Tamsorn(path).get_all() == [
        ("a", '{"n":1}'), ("c", None), ("d", '"late"')]
    assert integrity(path) == "ok"


# The child keeps its inherited instance while the parent drops its own and
# opens the file again; the child asks for the file at each step the parent
# announces on a pipe.
CHILD_LIVES_ON = r"""
import os, sys
from tamsorn import Tamsorn

path = sys.argv[1]
db = Tamsorn(path)
db.insert("a", [1.0])
to_child, parent_end = os.pipe()
child_end, to_parent = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(parent_end)
    os.close(child_end)
    def open_and_insert():
        try:
            own = Tamsorn(path)
        except RuntimeError as error:
            return str(error)
        own.insert("from child", [2.0])
        return "opened"
    def answer():
        os.read(to_child, 1)
        os.write(to_parent, (repr(open_and_insert()) + "\n").encode())
    answer()  # while the parent holds its new instance
    answer()  # once the parent let go; the inherited instance is still here
    del db
    answer()
    os._exit(0)
os.close(to_child)
os.close(to_parent)
answers = os.fdopen(child_end)
del db
db = Tamsorn(path)
db.insert("b", [1.0])
print("reopened", flush=True)
for step in range(3):
    if step == 1:
        del db
    os.write(parent_end, b"x")
    print(answers.readline(), end="", flush=True)
_, status = os.waitpid(pid, 0)
print("child status", status, flush=True)
"""


def test_child_living_on_keeps_no_one_from_the_file(path):
    run = run_python(CHILD_LIVES_ON, path)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "reopened", repr(LOCKED), repr(LOCKED), repr("opened"),
        "child status 0"], run.stderr
    assert Tamsorn(path).get_all() == [
        ("a", None), ("b", None), ("from child", None)]
    assert integrity(path) == "ok"
