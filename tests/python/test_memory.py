"""Thousands of calls of every method, failing paths included, leave no
references and no memory behind."""

import sys
import tracemalloc

from tamsorn import Tamsorn


class Broken:
    def __float__(self):
        raise ValueError("broken")


def every_method_once(db, vector, metadata, hit_id):
    db.insert(hit_id, vector, metadata)
    db.get(hit_id)
    db.search(vector, 5)
    db.get_all()
    db.delete(hit_id)
    failures = [
        lambda: db.insert(5, vector),
        lambda: db.insert(hit_id, [Broken()]),
        lambda: db.insert(hit_id, vector, "{"),
        lambda: db.insert(hit_id, [float("nan")]),
        lambda: db.insert(),
        lambda: db.search(vector, -1),
        lambda: db.search("text", 1),
        lambda: db.get(None),
        lambda: db.delete(b"a"),
        lambda: db.get_all(1),
    ]
    for failure in failures:
        try:
            failure()
        except (TypeError, ValueError, OverflowError, RuntimeError):
            pass


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def test_calls_do_not_leak(path):
    db = Tamsorn(path)
    for i in range(50):
        db.insert(f"k{i}", [float(i), 1.0], f'{{"i":{i}}}')
    vector = [0.5, 0.25]
    metadata = '{"m":[1,2,3]}'
    hit_id = "leak-check"

    for _ in range(200):  # warm caches and allocator pools
        every_method_once(db, vector, metadata, hit_id)
    references = [sys.getrefcount(o) for o in (vector, metadata, hit_id)]
    tracemalloc.start()
    traced_before = tracemalloc.get_traced_memory()[0]
    resident_before = resident_bytes()
    for _ in range(2000):
        every_method_once(db, vector, metadata, hit_id)
    traced_growth = tracemalloc.get_traced_memory()[0] - traced_before
    resident_growth = resident_bytes() - resident_before
    tracemalloc.stop()

    assert [sys.getrefcount(o) for o in (vector, metadata, hit_id)] == references
    assert traced_growth < 64 * 1024
    assert resident_growth < 8 * 1024 * 1024
