"""Matching a call's arguments to parameters: the texts, and which fault of
several a call reports."""

import pytest

from tamsorn import Tamsorn


def method(name, *args, **kwargs):
    return lambda db, path: getattr(db, name)(*args, **kwargs)


PATH = object()  # stands for the fixture's path in the table below


def with_path(*args, **kwargs):
    def call(db, path):
        return Tamsorn(*(path if a is PATH else a for a in args),
                       **{k: path if v is PATH else v
                          for k, v in kwargs.items()})
    return call


@pytest.mark.parametrize("call, message", [
    (with_path(), "Tamsorn.__new__() missing 1 required positional argument: "
            "'path'"),
    (with_path(PATH, PATH), "Tamsorn.__new__() takes 1 positional arguments "
                            "but 2 were given"),
    (with_path(PATH, path=PATH), "Tamsorn.__new__() got multiple values for "
                                 "argument 'path'"),
    (with_path(file=PATH), "Tamsorn.__new__() got an unexpected keyword "
                           "argument 'file'"),
    (method("insert"), "Tamsorn.insert() missing 2 required positional "
                       "arguments: 'id' and 'vector'"),
    (method("insert", vector=[1.0]), "Tamsorn.insert() missing 1 required "
                                     "positional argument: 'id'"),
    (method("insert", "a"), "Tamsorn.insert() missing 1 required positional "
                            "argument: 'vector'"),
    (method("insert", "a", [1.0], None, 4), "Tamsorn.insert() takes from 2 "
                                            "to 3 positional arguments but 4 "
                                            "were given"),
    (method("search", [1.0], 1, 2), "Tamsorn.search() takes 2 positional "
                                    "arguments but 3 were given"),
    (method("search", k=1), "Tamsorn.search() missing 1 required positional "
                            "argument: 'query'"),
    (method("get", "a", "b"), "Tamsorn.get() takes 1 positional arguments "
                              "but 2 were given"),
    (method("get", "a", id="a"), "Tamsorn.get() got multiple values for "
                                 "argument 'id'"),
    (method("get", key="a"), "Tamsorn.get() got an unexpected keyword "
                             "argument 'key'"),
    (method("delete"), "Tamsorn.delete() missing 1 required positional "
                       "argument: 'id'"),
    (method("delete", "a", ID="a"), "Tamsorn.delete() got an unexpected "
                                    "keyword argument 'ID'"),
    # Precedence: a positional excess before a bad keyword, a bad keyword
    # before a missing parameter, and keywords in the order given.
    (method("get", "a", "b", key=1), "Tamsorn.get() takes 1 positional "
                                     "arguments but 2 were given"),
    (method("insert", metadata=None, nope=1), "Tamsorn.insert() got an "
                                              "unexpected keyword argument "
                                              "'nope'"),
    (method("insert", "a", [1.0], nope=1, id="b"), "Tamsorn.insert() got an "
                                                   "unexpected keyword "
                                                   "argument 'nope'"),
    (method("insert", "a", [1.0], id="b", nope=1), "Tamsorn.insert() got "
                                                   "multiple values for "
                                                   "argument 'id'"),
    (method("insert", "a", **{"\udc80": 1}), "Tamsorn.insert() got an "
                                             "unexpected keyword argument "
                                             "'?'"),
])
def test_binding_failures(db, path, call, message):
    with pytest.raises(TypeError) as raised:
        call(db, path)
    assert type(raised.value) is TypeError
    assert raised.value.args == (message,)


def test_binding_failure_precedes_argument_conversion(db):
    # Both arguments are bad too; the binding is reported first.
    with pytest.raises(TypeError, match=r"^Tamsorn\.search\(\) missing"):
        db.search(k="not a count")


@pytest.mark.parametrize("call", [
    lambda db: db.insert(id="a", vector=[1.0, 2.0], metadata=None),
    lambda db: db.insert(vector=[1.0, 2.0], id="a"),
    lambda db: db.insert("a", [1.0, 2.0]),
    lambda db: db.insert("a", vector=[1.0, 2.0], metadata=None),
])
def test_arguments_by_position_and_keyword_alike(db, call):
    assert call(db) is None
    assert db.get_all() == [("a", None)]
    assert db.search(query=[1.0, 2.0], k=1)[0][0] == "a"
    assert db.get(id="a") is None
    assert db.delete(id="a") is None
    assert db.get_all() == []


def test_constructor_takes_path_by_keyword(path):
    db = Tamsorn(path=path)
    db.insert("a", [1.0])
    del db
    assert Tamsorn(path).get_all() == [("a", None)]


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"x": 1})])
def test_get_all_refuses_any_argument(db, args, kwargs):
    with pytest.raises(TypeError):
        db.get_all(*args, **kwargs)
