"""Several Python threads on one instance, while another instance in the
same process takes inserts; a thread inside a call when the interpreter
exits."""

import sqlite3
import subprocess
import sys
import threading

import pytest
from helpers import module_environment
from tamsorn import Tamsorn


def test_readers_on_one_instance_beside_a_writer_on_another(tmp_path):
    shared = Tamsorn(str(tmp_path / "shared.db"))
    for i in range(200):
        shared.insert(f"r{i}", [float(i % 7), float(i % 11), 1.0],
                      f'{{"i":{i}}}')
    queries = [[float(q), 1.0, float(q % 3)] for q in range(8)]
    expected_hits = [shared.search(query, 10) for query in queries]
    expected_list = shared.get_all()

    written = Tamsorn(str(tmp_path / "written.db"))
    failures = []
    start = threading.Barrier(9)

    def reader(n):
        start.wait()
        for round in range(40):
            q = (n + round) % len(queries)
            if shared.search(queries[q], 10) != expected_hits[q]:
                failures.append(("search", n, round))
            if shared.get(f"r{round}") != f'{{"i":{round}}}':
                failures.append(("get", n, round))
        if shared.get_all() != expected_list:
            failures.append(("get_all", n))

    def writer():
        start.wait()
        for i in range(40):
            written.insert(f"w{i}", [float(i), 1.0])

    threads = [threading.Thread(target=reader, args=(n,)) for n in range(8)]
    threads.append(threading.Thread(target=writer))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert [name for name, _ in written.get_all()] == [
        f"w{i}" for i in range(40)]


# A daemon thread inside a call when the interpreter exits: in a method of
# an argument (an item's __float__, a count's __index__), or in Python code
# that the call runs by releasing an object that only it still holds (a
# __del__, a generator's finally). That code sleeps in a loop, so the thread
# gives up the interpreter lock and asks for it again; once finalisation has
# begun the interpreter ends it there (pthread_exit), unwinding the call,
# from inside the release in the second case. A finalizer that runs during
# finalisation (of a value of sys.modules, which the interpreter drops then)
# waits until the writer thread is gone and writes once more: the call must
# have left the instance free and whole.
EXIT_WHILE_INSIDE = r"""
import os, sys, threading, time, warnings
from tamsorn import Tamsorn

db = Tamsorn(sys.argv[1])
db.insert("before", [1.0, 2.0])
inside = threading.Event()
writer_task = []

class Sleeping:
    def __float__(self):
        inside.set()
        while True:
            time.sleep(0.001)

    __index__ = __float__

def sleep_when_dropped(self):
    inside.set()
    while True:
        time.sleep(0.001)

class Dropped:
    __del__ = sleep_when_dropped

class DroppedNumber(Dropped):
    def __float__(self):
        return 2.0

class DroppedText(str):
    __del__ = sleep_when_dropped

class DroppedInt(int):
    __del__ = sleep_when_dropped

class LeavesItsList(Dropped):
    def __init__(self, items):
        self.items = items

    def __float__(self):
        self.items.remove(self)
        return 2.0

class FreshItems:
    def __getitem__(self, i):
        if i > 0:
            raise IndexError(i)
        return DroppedNumber()

class Generated:
    __getitem__ = FreshItems.__getitem__  # a sequence, iterated by __iter__

    def __iter__(self):
        try:
            yield 1.0
            yield "not a number"
        finally:
            sleep_when_dropped(self)

class RaisesWithDropped:
    def __float__(self):
        raise TypeError(Dropped())

class PrintsAsDropped:
    def __str__(self):
        return DroppedText("text")

class RaisesWithDroppedText:
    def __float__(self):
        raise TypeError(PrintsAsDropped())

class NamedByDropped(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            return Dropped()
        return type.__getattribute__(cls, name)

class Unnamed(metaclass=NamedByDropped):
    pass

class IndexIsDropped:
    def __index__(self):
        return DroppedInt(1)

# Up to 3.9 an __index__ may return a subclass of int, with a warning.
warnings.simplefilter("ignore", DeprecationWarning)

def writer():
    writer_task.append(f"/proc/self/task/{threading.get_native_id()}")
    CALL

class AfterTheWriter:
    def __init__(self, db, task):
        self.db, self.task = db, task

    def __del__(self, exists=os.path.exists, sleep=time.sleep,
                clock=time.monotonic, finalizing=sys.is_finalizing):
        if not finalizing():
            raise RuntimeError("dropped before finalisation")
        deadline = clock() + 60
        while exists(self.task):
            if clock() > deadline:
                raise RuntimeError("the writer thread was never ended")
            sleep(0.001)
        self.db.insert("after", [3.0])

threading.Thread(target=writer, daemon=True).start()
inside.wait()
sys.modules["after the writer"] = AfterTheWriter(db, writer_task[0])
"""


@pytest.mark.skipif(sys.version_info >= (3, 14),
                    reason="the interpreter no longer ends such threads")
@pytest.mark.parametrize("call", [
    'db.insert("never", [1.0, Sleeping()])',  # a list, read by index
    'db.insert("never", (1.0, Sleeping()))',  # any other sequence, iterated
    "db.search([1.0], Sleeping())",           # a shared borrow
    # The call releases the last reference to:
    "items = [1.0]; items.append(LeavesItsList(items)); "
    'db.insert("never", items)',                      # an item off its list
    'db.insert("never", FreshItems())',               # an iterated item
    'db.insert("never", Generated())',                # a generator, failed
    'db.insert("never", [RaisesWithDropped()])',      # a replaced exception
    'db.insert("never", [RaisesWithDroppedText()])',  # an exception's text
    "db.insert(Unnamed(), [1.0])",                    # a type's name
    "db.search([1.0], IndexIsDropped())",             # an index, up to 3.9
])
def test_exit_while_a_daemon_thread_is_inside_a_call(tmp_path, call):
    program = EXIT_WHILE_INSIDE.replace("CALL", call)
    paths = [str(tmp_path / f"db{n}") for n in range(20)]
    children = [subprocess.Popen(
        [sys.executable, "-c", program, path],
        env=module_environment(), stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE, text=True) for path in paths]
    outcomes = []
    for child in children:
        _, errors = child.communicate(timeout=120)
        outcomes.append((child.returncode, errors))
    assert outcomes == [(0, "")] * len(paths)
    for path in paths:
        assert [id_ for id_, _ in Tamsorn(path).get_all()] == [
            "after", "before"]
        connection = sqlite3.connect(path)
        try:
            assert connection.execute(
                "PRAGMA integrity_check").fetchall() == [("ok",)]
        finally:
            connection.close()
