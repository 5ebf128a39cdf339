"""Converting arguments: what each accepts, the failure texts, and which
failures name the argument."""

import pathlib

import pytest

from tamsorn import Tamsorn
from helpers import stored_records


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Floaty:
    def __float__(self):
        return 0.25


class Squares:
    """A sequence that claims an absurd length."""

    def __len__(self):
        return 1 << 62

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        return float(i * i)


class Emptier:
    """An item whose conversion empties the list that holds the only
    reference to it."""

    def __init__(self, holder):
        self.holder = holder

    def __float__(self):
        self.holder.clear()
        return 2.0


def emptied_midway():
    vector = [1.0]
    vector += [Emptier(vector), 3.0]
    return vector


class OwnIteration(list):
    def __iter__(self):
        return iter([9.0])


@pytest.mark.parametrize("vector, components", [
    # A list read as its own iterator would read it, even one that changes.
    (emptied_midway(), [1.0, 2.0]),
    (OwnIteration([1.0, 2.0]), [9.0]),
    ((1, True, 2.5), [1.0, 1.0, 2.5]),
    (b"\x01\x02", [1.0, 2.0]),
    (bytearray(b"\x03"), [3.0]),
    ([], []),
    (range(3), [0.0, 1.0, 2.0]),
    ([Index(7), Floaty()], [7.0, 0.25]),
    (Squares(), [0.0, 1.0, 4.0]),
    # Stored as the shortest digits of each 32-bit value.
    ([0.1, 16777217, 1e-46, 1e-45], [0.1, 16777216.0, 0.0, 1e-45]),
])
def test_vector_conversion(path, vector, components):
    db = Tamsorn(path)
    db.insert("a", vector)
    del db
    assert stored_records(path)["a"]["vector"] == components


class FailingFloat:
    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


class TypeErrorSubclass(TypeError):
    pass


def generator():
    yield 1.0


@pytest.mark.parametrize("vector, error, message", [
    ("12", TypeError, "argument 'vector': Can't extract `str` to `Vec`"),
    (type("S", (str,), {})("12"), TypeError,
     "argument 'vector': Can't extract `str` to `Vec`"),
    ({"a": 1.0}, TypeError,
     "argument 'vector': 'dict' object cannot be converted to 'Sequence'"),
    ({1.0}, TypeError,
     "argument 'vector': 'set' object cannot be converted to 'Sequence'"),
    (generator(), TypeError,
     "argument 'vector': 'generator' object cannot be converted to "
     "'Sequence'"),
    (iter([1.0]), TypeError,
     "argument 'vector': 'list_iterator' object cannot be converted to "
     "'Sequence'"),
    (1.0, TypeError,
     "argument 'vector': 'float' object cannot be converted to 'Sequence'"),
    (["x"], TypeError, "argument 'vector': must be real number, not str"),
    ([None], TypeError,
     "argument 'vector': must be real number, not NoneType"),
    # Anything but exactly TypeError passes unchanged, unnamed.
    ([10 ** 400], OverflowError, "int too large to convert to float"),
    ([FailingFloat(ValueError("no"))], ValueError, "no"),
    ([FailingFloat(TypeErrorSubclass("sub"))], TypeErrorSubclass, "sub"),
    ([FailingFloat(TypeError("plain"))], TypeError,
     "argument 'vector': plain"),
])
def test_vector_conversion_failures(db, vector, error, message):
    with pytest.raises(error) as raised:
        db.insert("a", vector)
    assert type(raised.value) is error
    assert str(raised.value) == message
    assert db.get_all() == []


def test_naming_keeps_the_cause_of_the_replaced_error(db):
    cause = KeyError("why")
    error = TypeError("plain")
    error.__cause__ = cause
    with pytest.raises(TypeError) as raised:
        db.search([FailingFloat(error)], 1)
    assert raised.value.args == ("argument 'query': plain",)
    assert raised.value.__cause__ is cause


@pytest.mark.parametrize("call, error, message", [
    (lambda db: db.get(5), TypeError,
     "argument 'id': 'int' object cannot be converted to 'PyString'"),
    (lambda db: db.get(None), TypeError,
     "argument 'id': 'NoneType' object cannot be converted to 'PyString'"),
    (lambda db: db.delete(5), TypeError,
     "argument 'id': 'int' object cannot be converted to 'PyString'"),
    (lambda db: db.insert(b"a", [1.0]), TypeError,
     "argument 'id': 'bytes' object cannot be converted to 'PyString'"),
    (lambda db: db.insert("a", [1.0], {"a": 1}), TypeError,
     "argument 'metadata': 'dict' object cannot be converted to 'PyString'"),
    (lambda db: db.insert("a", [1.0], b"{}"), TypeError,
     "argument 'metadata': 'bytes' object cannot be converted to 'PyString'"),
    (lambda db: db.get("\ud800"), UnicodeEncodeError,
     "'utf-8' codec can't encode character '\\ud800' in position 0: "
     "surrogates not allowed"),
    (lambda db: db.insert("a", [1.0], "\"\udfff\""), UnicodeEncodeError,
     "'utf-8' codec can't encode character '\\udfff' in position 1: "
     "surrogates not allowed"),
    # The first bad argument in parameter order is the one reported.
    (lambda db: db.insert(5, "vector"), TypeError,
     "argument 'id': 'int' object cannot be converted to 'PyString'"),
    (lambda db: db.insert("a", "vector", "not json"), TypeError,
     "argument 'vector': Can't extract `str` to `Vec`"),
    (lambda db: db.search("query", "k"), TypeError,
     "argument 'query': Can't extract `str` to `Vec`"),
])
def test_text_conversion_failures(db, call, error, message):
    with pytest.raises(error) as raised:
        call(db)
    assert type(raised.value) is error
    assert str(raised.value) == message
    assert db.get_all() == []


@pytest.mark.parametrize("given", [pathlib.PurePosixPath, str.encode])
def test_path_must_be_text(path, given):
    with pytest.raises(TypeError) as raised:
        Tamsorn(given(path))
    name = type(given(path)).__qualname__
    assert raised.value.args == (
        f"argument 'path': '{name}' object cannot be converted to "
        "'PyString'",)


def test_text_subclasses_are_text(path):
    Text = type("Text", (str,), {})
    db = Tamsorn(Text(path))
    db.insert(Text("a"), [1.0], Text('{"n":1}'))
    assert db.get(Text("a")) == '{"n":1}'


@pytest.fixture
def three(db):
    for name in "abc":
        db.insert(name, [1.0])
    return db


@pytest.mark.parametrize("k, hits", [
    (0, 0), (True, 1), (False, 0), (Index(2), 2), (2 ** 64 - 1, 3),
    (type("Count", (int,), {})(5), 3),
])
def test_k_conversion(three, k, hits):
    assert len(three.search([1.0], k)) == hits


@pytest.mark.parametrize("k, error, message", [
    (-1, OverflowError, None),
    (2 ** 64, OverflowError, None),
    (Index(-1), OverflowError, None),
    (2.0, TypeError,
     "argument 'k': 'float' object cannot be interpreted as an integer"),
    ("1", TypeError,
     "argument 'k': 'str' object cannot be interpreted as an integer"),
    (None, TypeError,
     "argument 'k': 'NoneType' object cannot be interpreted as an integer"),
])
def test_k_conversion_failures(three, k, error, message):
    with pytest.raises(error) as raised:
        three.search([1.0], k)
    assert type(raised.value) is error
    if message is None:
        assert not str(raised.value).startswith("argument")
    else:
        assert str(raised.value) == message
