"""Calls made on an instance from Python code that runs inside another call
on it (an item's __float__): shared beside shared is allowed, anything
beside a writer is refused at once."""

import pytest

from tamsorn import Tamsorn


class Probe:
    """A vector item whose conversion makes one more call and records what
    that call gave: ("ok", result) or (exception type name, text)."""

    def __init__(self, call):
        self.call = call
        self.outcome = None

    def __float__(self):
        try:
            self.outcome = ("ok", self.call())
        except Exception as error:
            self.outcome = (type(error).__name__, str(error))
        return 1.0


@pytest.fixture
def db(path):
    db = Tamsorn(path)
    db.insert("x", [1.0], '{"n":1}')
    return db


@pytest.mark.parametrize("outer, inner, outcome", [
    ("insert", lambda db: db.get("x"),
     ("RuntimeError", "Already mutably borrowed")),
    ("insert", lambda db: db.search([1.0], 1),
     ("RuntimeError", "Already mutably borrowed")),
    ("insert", lambda db: db.get_all(),
     ("RuntimeError", "Already mutably borrowed")),
    ("insert", lambda db: db.insert("y", [1.0]),
     ("RuntimeError", "Already borrowed")),
    ("insert", lambda db: db.delete("x"), ("RuntimeError", "Already borrowed")),
    # Binding comes before the borrow.
    ("insert", lambda db: db.get(),
     ("TypeError", "Tamsorn.get() missing 1 required positional argument: "
                   "'id'")),
    ("search", lambda db: db.get("x"), ("ok", '{"n":1}')),
    ("search", lambda db: db.get_all(), ("ok", [("x", '{"n":1}')])),
    ("search", lambda db: db.search([1.0], 1), ("ok", [("x", 1.0, '{"n":1}')])),
    ("search", lambda db: db.delete("x"), ("RuntimeError", "Already borrowed")),
    ("search", lambda db: db.insert("y", [1.0]),
     ("RuntimeError", "Already borrowed")),
])
def test_calls_from_inside_a_conversion(db, outer, inner, outcome):
    probe = Probe(lambda: inner(db))
    if outer == "insert":
        db.insert("z", [probe])
    else:
        db.search([probe], 5)
    assert probe.outcome == outcome
    # The outer call completed and the instance is free again.
    db.insert("after", [1.0])
    assert db.get_all()[-1] == ("after", None)


def test_another_instance_is_not_held(db, tmp_path):
    other = Tamsorn(str(tmp_path / "other.db"))
    probe = Probe(lambda: other.insert("o", [1.0]))
    db.insert("z", [probe])
    assert probe.outcome == ("ok", None)
    assert other.get_all() == [("o", None)]


class Broken:
    def __float__(self):
        raise ValueError("broken item")


@pytest.mark.parametrize("failing", [
    lambda db: db.insert("a", [Broken()]),
    lambda db: db.insert("a", [1.0], "{"),
    lambda db: db.insert(1, [1.0]),
    lambda db: db.insert("a"),
    lambda db: db.delete(1),
    lambda db: db.search([Broken()], 1),
    lambda db: db.search([1.0], -1),
    lambda db: db.get(1),
    lambda db: db.get_all(1),
    lambda db: db.insert("a", [float("nan")]),
])
def test_a_failed_call_leaves_the_instance_free(db, failing):
    with pytest.raises(Exception):
        failing(db)
    db.insert("next", [1.0])
    assert db.get("x") == '{"n":1}'


def test_receiver_must_be_an_instance():
    with pytest.raises(TypeError):
        Tamsorn.get(5, "x")
