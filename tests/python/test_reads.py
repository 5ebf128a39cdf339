"""get, search and get_all: which record answers, in which order, and the
shape of the results."""

import math
import struct

import pytest

from tamsorn import Tamsorn


def test_empty_database(db):
    assert db.get("a") is None
    assert db.get_all() == []
    assert db.search([1.0], 10) == []


def test_get_answers_with_the_newest_record(db):
    db.insert("a", [1.0], '{"v":1}')
    assert db.get("a") == '{"v":1}'
    db.insert("a", [1.0], '{"v":2}')
    assert db.get("a") == '{"v":2}'
    db.insert("a", [1.0])  # newest has none: the older one is not consulted
    assert db.get("a") is None
    assert db.get("b") is None


def test_duplicate_ids_are_listed_until_reopen(path):
    db = Tamsorn(path)
    db.insert("a", [1.0], '{"old":1}')
    db.insert("a", [2.0])
    assert db.get_all() == [("a", '{"old":1}'), ("a", None)]
    assert [hit[0] for hit in db.search([1.0], 5)] == ["a", "a"]
    del db
    assert Tamsorn(path).get_all() == [("a", None)]


def test_list_order_is_append_order_then_key_order_after_reopen(path):
    db = Tamsorn(path)
    for name in ["b", "a", "B", "ab", "", "\u00e9", "a\x00"]:
        db.insert(name, [1.0])
    assert [name for name, _ in db.get_all()] == [
        "b", "a", "B", "ab", "", "\u00e9", "a\x00"]
    del db
    assert [name for name, _ in Tamsorn(path).get_all()] == [
        "", "B", "a", "a\x00", "ab", "b", "\u00e9"]


@pytest.fixture
def compass(db):
    db.insert("east", [1.0, 0.0], '{"d":"e"}')
    db.insert("north", [0.0, 1.0])
    db.insert("north-east", [1.0, 1.0])
    db.insert("west", [-1.0, 0.0])
    db.insert("nowhere", [0.0, 0.0])
    db.insert("east-again", [2.0, 0.0])
    return db


def test_search_ranks_best_first_and_keeps_list_order_on_ties(compass):
    hits = compass.search([3.0, 0.0], 10)
    assert [hit[0] for hit in hits] == [
        "east", "east-again", "north-east", "north", "nowhere", "west"]
    assert hits[0] == ("east", 1.0, '{"d":"e"}')
    assert hits[-1] == ("west", -1.0, None)
    scores = [score for _, score, _ in hits]
    assert scores == sorted(scores, reverse=True)


def test_scores_are_32_bit_values_widened(compass):
    for _, score, _ in compass.search([0.3, 0.7], 10):
        assert type(score) is float
        assert struct.unpack("f", struct.pack("f", score))[0] == score
    north_east = compass.search([1.0, 1.0], 1)[0]
    assert north_east[0] == "north-east"
    assert math.isclose(north_east[1], 1.0, rel_tol=1e-6)


@pytest.mark.parametrize("k, count", [(0, 0), (1, 1), (6, 6), (7, 6),
                                      (10 ** 9, 6)])
def test_search_keeps_the_first_k(compass, k, count):
    everything = compass.search([1.0, 0.5], 100)
    assert compass.search([1.0, 0.5], k) == everything[:count]


def test_zero_query_scores_zero(compass):
    assert {score for _, score, _ in compass.search([0.0, 0.0], 10)} == {0.0}


def test_queries_of_any_length_are_accepted(compass):
    assert len(compass.search([], 10)) == 6
    assert len(compass.search([1.0, 0.0, 5.0], 10)) == 6


def test_results_are_fresh_lists_of_tuples(compass):
    hits = compass.search([1.0, 0.0], 2)
    listed = compass.get_all()
    assert type(hits) is list and type(listed) is list
    assert all(type(hit) is tuple and len(hit) == 3 for hit in hits)
    assert all(type(entry) is tuple and len(entry) == 2 for entry in listed)
    hits.clear()
    assert len(compass.search([1.0, 0.0], 2)) == 2
