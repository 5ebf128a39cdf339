"""Seeded random workloads: every answer must match the model's."""

import json
import random
import threading

import pytest
from tamsorn import Tamsorn

import workload_model as model

# A small pool, so that ids repeat: duplicates in the list, deletes that hit.
# It holds ids whose byte order differs from their order as Python text or
# ignoring case, the empty id, a NUL inside an id, and characters of every
# UTF-8 length.
IDS = ["", "a", "B", "ab", "b", "a\x00b", "x y", "\u00e9", "\uffff", "\U0001f600"]
VECTOR_LENGTHS = [0, 1, 2, 3, 5, 8, 9, 16, 17]
COMPONENTS = [0.0, -0.0, 1.0, -1.0, 0.5, 2.0, -3.25, 0.1, 1e-3, 7.0]

# Metadata strings need every escape the compact text uses.
STRINGS = ["", "x", 'q"uote', "back\\slash", "tab\tline\nfeed\r", "\x01\x1f",
           "/", "\u00e9t\u00e9", "\U0001f600", "\x7f"]


def random_json(rng, depth=0):
    kind = rng.randrange(8 if depth < 3 else 5)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind == 1:
        return rng.choice([0, 1, -1, 2**64 - 1, -(2**63), 123456789])
    if kind == 2:
        # Multiples of 1/8 below 2**20 print the same in Python as in the
        # compact form; -0.0 keeps its sign there too.
        return rng.choice([-0.0, 0.0]) + rng.randrange(-2**20, 2**20) / 8
    if kind in (3, 4):
        return rng.choice(STRINGS)
    if kind == 5:
        return [random_json(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {rng.choice(STRINGS): random_json(rng, depth + 1)
            for _ in range(rng.randrange(4))}


def random_metadata(rng):
    """(text given to insert, canonical text handed back), or (None, None)."""
    if rng.random() < 0.2:
        return None, None
    if rng.random() < 0.1:
        return "null", "null"
    value = random_json(rng)
    given = json.dumps(value, indent=rng.choice([None, 1]),
                       ensure_ascii=rng.random() < 0.5)
    canonical = json.dumps(value, sort_keys=True, separators=(",", ":"),
                           ensure_ascii=False)
    return given, canonical


def random_vector(rng):
    return [rng.choice(COMPONENTS) if rng.random() < 0.5 else rng.uniform(-4, 4)
            for _ in range(rng.choice(VECTOR_LENGTHS))]


def random_k(rng, size):
    return rng.choice([0, 1, rng.randrange(size + 3), size, 2**64 - 1])


def check_shared_call(db, rng, candidates):
    """One random get, get_all or search. Its answer must be what one of the
    snapshots that `candidates()` gives after the call would give. Returns a
    description of a mismatch, or None."""
    operation = rng.choice(["get", "get_all", "search", "search"])
    if operation == "get":
        id_ = rng.choice(IDS)
        answer = db.get(id_)
        expected = [model.get(records, id_) for records in candidates()]
        call = f"get({id_!r})"
    elif operation == "get_all":
        answer = db.get_all()
        expected = [model.get_all(records) for records in candidates()]
        call = "get_all()"
    else:
        query, k = random_vector(rng), random_k(rng, len(IDS))
        answer = db.search(query, k)
        expected = [model.search(records, query, k) for records in candidates()]
        call = f"search({query!r}, {k})"
    if answer not in expected:
        return f"{call} gave {answer!r}, the model {expected[-1]!r}"
    return None


def run_workload(path, seed, operations):
    """Random operations from one thread, checked one by one."""
    rng = random.Random(seed)
    db, state = Tamsorn(path), model.Model()
    for step in range(operations):
        roll = rng.random()
        if roll < 0.35:
            id_, vector = rng.choice(IDS), random_vector(rng)
            given, canonical = random_metadata(rng)
            db.insert(id_, vector, given)
            state.insert(id_, vector, canonical)
        elif roll < 0.45:
            id_ = rng.choice(IDS)
            db.delete(id_)
            state.delete(id_)
        elif roll < 0.48:
            db = None  # the last reference: closes the file
            db = Tamsorn(path)
            state.reopen()
        else:
            mismatch = check_shared_call(db, rng, lambda: [state.snapshot()])
            assert mismatch is None, f"seed {seed}, step {step}: {mismatch}"
    assert db.get_all() == model.get_all(state.records)
    return db, state


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_single_thread_workload_matches_model(tmp_path, seed):
    run_workload(str(tmp_path / "db"), seed, operations=2500)


def run_threads(workers):
    failures = []

    def guarded(work):
        def run():
            try:
                work()
            except BaseException as error:  # noqa: B902 - reported below
                failures.append(repr(error))
        return run

    threads = [threading.Thread(target=guarded(work)) for work in workers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return failures


def test_threads_sharing_reads_see_the_model(tmp_path):
    db, state = run_workload(str(tmp_path / "db"), seed=4, operations=300)
    snapshot = state.snapshot()

    def reader(seed):
        def work():
            rng = random.Random(seed)
            for _ in range(300):
                mismatch = check_shared_call(db, rng, lambda: [snapshot])
                assert mismatch is None, mismatch
        return work

    assert run_threads([reader(seed) for seed in range(10, 16)]) == []


def test_readers_beside_a_writer_see_a_state_the_model_passed_through(
        tmp_path):
    db, state = run_workload(str(tmp_path / "db"), seed=5, operations=200)
    # history[n] is the model after the writer's n-th change. The writer
    # publishes the next state before it calls, so while a call of the
    # writer runs the file is at history[-2] or history[-1].
    history = [state.snapshot()]

    def writer():
        rng = random.Random(6)
        for _ in range(300):
            id_ = rng.choice(IDS)
            if rng.random() < 0.75:
                vector = random_vector(rng)
                given, canonical = random_metadata(rng)
                state.insert(id_, vector, canonical)
                history.append(state.snapshot())
                db.insert(id_, vector, given)
            else:
                state.delete(id_)
                history.append(state.snapshot())
                db.delete(id_)

    def reader(seed):
        def work():
            rng = random.Random(seed)
            for _ in range(200):
                first = max(len(history) - 2, 0)
                mismatch = check_shared_call(
                    db, rng, lambda: history[first:len(history)])
                assert mismatch is None, mismatch
        return work

    failures = run_threads([writer] + [reader(seed) for seed in (20, 21, 22)])
    assert failures == []
    assert db.get_all() == model.get_all(state.records)
