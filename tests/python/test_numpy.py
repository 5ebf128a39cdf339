"""numpy arrays as vectors and queries: any array whose items convert with
float(), one vector per call, each component narrowed to a 32-bit float."""

import pytest

from tamsorn import Tamsorn
from helpers import stored_records

np = pytest.importorskip("numpy")


@pytest.mark.parametrize("vector, components", [
    (np.array([0.1, 2.5]), [0.1, 2.5]),  # float64, narrowed
    (np.array([0.1, 2.5], dtype=np.float32), [0.1, 2.5]),
    (np.array([1, -2], dtype=np.int32), [1.0, -2.0]),
    (np.array([0.5], dtype=np.float16), [0.5]),
    (np.array([True, False]), [1.0, 0.0]),
    # A column: each row is an array of one item, which converts.
    (np.array([[1.0], [2.0]]), [1.0, 2.0]),
    (np.zeros(0), []),
])
def test_arrays_are_vectors(path, vector, components):
    db = Tamsorn(path)
    db.insert("a", vector)
    # The same array as a query: the record against itself.
    self_score = 1.0 if any(components) else 0.0
    assert db.search(vector, 1) == [("a", pytest.approx(self_score), None)]
    del db
    assert stored_records(path)["a"]["vector"] == components


# The text after the argument's name is numpy's own, which changes between
# numpy releases; what is ours is the exception's type and that name.
@pytest.mark.parametrize("vector", [
    np.ones((2, 3)),  # rows of several items: one vector per call
    np.array(3.0),    # not a sequence
    np.array(["1"]),  # items that are not numbers
], ids=["rows", "scalar", "text"])
def test_arrays_that_are_not_one_vector(db, vector):
    for call, name in [(lambda: db.insert("a", vector), "vector"),
                       (lambda: db.search(vector, 1), "query")]:
        with pytest.raises(TypeError) as raised:
            call()
        prefix = f"argument '{name}': "
        assert str(raised.value).startswith(prefix)
        assert len(str(raised.value)) > len(prefix)
    assert db.get_all() == []
