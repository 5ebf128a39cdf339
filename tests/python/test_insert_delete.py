"""insert and delete: the metadata parse with its errors, the metadata text
forms, and what reaches the file."""

import pytest

from tamsorn import Tamsorn
from helpers import stored_records


@pytest.mark.parametrize("text, message", [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("   ", "EOF while parsing a value at line 1 column 3"),
    ("1 x", "trailing characters at line 1 column 3"),
    ("x", "expected value at line 1 column 1"),
    ("{'a': 1}", "key must be a string at line 1 column 2"),
    ("[1,]", "trailing comma at line 1 column 4"),
    ("[" * 128, "recursion limit exceeded at line 1 column 128"),
    ("[\n1,\n x]", "expected value at line 3 column 2"),
    ('"\u00e9" x', "trailing characters at line 1 column 6"),
    ("\u00a01", "expected value at line 1 column 1"),
    ('{"a":1', "EOF while parsing an object at line 1 column 6"),
    ('"\\ud800"', "unexpected end of hex escape at line 1 column 8"),
    ('"\\udc00"', "lone leading surrogate in hex escape at line 1 column 7"),
])
def test_metadata_that_is_not_one_json_value(db, text, message):
    with pytest.raises(ValueError) as raised:
        db.insert("a", [1.0], text)
    assert type(raised.value) is ValueError
    assert raised.value.args == (message,)
    assert db.get_all() == []


@pytest.mark.parametrize("text, compact", [
    ("\n\t{\"a\": 1}\t\r\n", '{"a":1}'),
    ("7", "7"),
    ('"s"', '"s"'),
    ("true", "true"),
    ("[1, 2]", "[1,2]"),
    ("[]", "[]"),
    ("{}", "{}"),
    ('{"b":1,"a":2,"b":3}', '{"a":2,"b":3}'),
    (' { "b" : 1 , "a" : [ 1 , 2.50 , "x" ] } ', '{"a":[1,2.5,"x"],"b":1}'),
    ('{"b":1,"B":2,"ba":3,"":4}', '{"":4,"B":2,"b":1,"ba":3}'),
    ("1e2", "100.0"),
    ("1.0", "1.0"),
    ("1E16", "1e+16"),
    ("0.000001", "1e-6"),
    ("0.00001", "0.00001"),
    ("18446744073709551615", "18446744073709551615"),
    ("18446744073709551616", "1.8446744073709552e+19"),
    ("-9223372036854775808", "-9223372036854775808"),
    ("-0", "-0.0"),
    ('"\\t\\u0001\\/\\u00e9"', '"\\t\\u0001/\u00e9"'),
    ('"\\ud83d\\ude00"', '"\U0001F600"'),
    ("[" * 126 + "]" * 126, "[" * 126 + "]" * 126),
])
def test_metadata_comes_back_compact_also_after_reopen(path, text, compact):
    db = Tamsorn(path)
    db.insert("a", [1.0], text)
    assert db.get("a") == compact
    del db
    db = Tamsorn(path)
    assert db.get("a") == compact
    assert db.get_all() == [("a", compact)]
    assert db.search([1.0], 1) == [("a", 1.0, compact)]


def test_null_metadata_is_present_until_reopen(path):
    db = Tamsorn(path)
    db.insert("a", [1.0], "null")
    assert db.get("a") == "null"
    assert db.get_all() == [("a", "null")]
    assert db.search([1.0], 1) == [("a", 1.0, "null")]
    del db
    db = Tamsorn(path)
    assert db.get("a") is None
    assert db.get_all() == [("a", None)]
    assert db.search([1.0], 1) == [("a", 1.0, None)]


@pytest.mark.parametrize("call", [
    lambda db: db.insert("a", [1.0, 2.0]),
    lambda db: db.insert(id="a", vector=[1.0, 2.0], metadata=None),
])
def test_record_without_metadata_is_stored_in_its_compact_form(path, call):
    db = Tamsorn(path)
    assert call(db) is None
    del db
    assert stored_records(path) == {"a": {
        "id": "a", "vector": [1.0, 2.0], "metadata": None, "timestamp": None}}


def test_empty_id_and_empty_vector_are_stored(path):
    db = Tamsorn(path)
    db.insert("", [], '{"e":1}')
    assert db.get("") == '{"e":1}'
    del db
    assert Tamsorn(path).get_all() == [("", '{"e":1}')]


@pytest.mark.parametrize("vector, metadata", [
    ([float("nan")], None),
    ([float("inf")], None),
    ([1.0, -1e39], None),  # narrowed to minus infinity
    ([1.0], "[" * 127 + "]" * 127),
])
def test_record_that_could_not_be_read_back_is_refused(path, vector, metadata):
    db = Tamsorn(path)
    db.insert("kept", [1.0])
    with pytest.raises(RuntimeError) as raised:
        db.insert("bad", vector, metadata)
    assert raised.value.args[0].startswith(
        "Storage error: Serialization error: ")
    assert db.get_all() == [("kept", None)]
    del db
    assert Tamsorn(path).get_all() == [("kept", None)]


def test_delete_removes_every_copy_and_survives_reopen(path):
    db = Tamsorn(path)
    db.insert("a", [1.0], "1")
    db.insert("b", [1.0], "2")
    db.insert("a", [1.0], "3")
    assert db.delete("a") is None
    assert db.get("a") is None
    assert db.get_all() == [("b", "2")]
    del db
    assert Tamsorn(path).get_all() == [("b", "2")]


def test_delete_of_an_id_never_stored_is_no_error(db):
    db.insert("a", [1.0])
    assert db.delete("missing") is None
    assert db.get_all() == [("a", None)]
